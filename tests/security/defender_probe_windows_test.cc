// The antivirus probe with the real Windows launcher: a fake script host
// (fake_script_host) below a system directory of the test folder, and the
// real system directory, where Wine has no script host.

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "platform/system_directory.h"
#include "real_probe_support.h"
#include "security/defender_probe.h"
#include "security/defender_script.h"
#include "support/host_process.h"
#include "support/test_support.h"

namespace quenlow {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr UnixMillis kNow = testing::kProbeNow;
constexpr const char* kReply = testing::kProbeReply;

void SetVariable(const wchar_t* name, const std::string& value) {
  ::SetEnvironmentVariableW(name, std::filesystem::u8path(value).wstring().c_str());
}

class DefenderProbeWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path folder = dir_.path() / "system32" / "WindowsPowerShell" / "v1.0";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(std::filesystem::u8path(QUENLOW_FAKE_SCRIPT_HOST),
                               folder / "powershell.exe");
    SetVariable(L"QUENLOW_FAKE_REPLY", kReply);
  }

  void TearDown() override {
    for (const wchar_t* name : {L"QUENLOW_FAKE_HOST", L"QUENLOW_FAKE_REPLY", L"QUENLOW_FAKE_MARK",
                                L"PSModulePath", L"PSExecutionPolicyPreference"}) {
      ::SetEnvironmentVariableW(name, nullptr);
    }
  }

  DefenderStatus Probe(std::chrono::milliseconds deadline = 10s) {
    return testing::ProbeBelow(dir_, deadline);
  }

  TempDir dir_;
};

TEST_F(DefenderProbeWindowsTest, ReadsTheReplyOfACleanChild) {
  // The two variables must not reach the host, whatever their case.
  SetVariable(L"psmodulepath", "C:\\attacker");
  SetVariable(L"PSEXECUTIONPOLICYPREFERENCE", "Bypass");
  SetVariable(L"QUENLOW_FAKE_HOST", "reply");
  const DefenderStatus status = Probe();
  testing::ExpectTheReplysStatus(status);
}

TEST_F(DefenderProbeWindowsTest, LongOutputIsDrainedThenRefused) {
  const std::string mark = dir_.Join("finished");
  SetVariable(L"QUENLOW_FAKE_HOST", "long");
  SetVariable(L"QUENLOW_FAKE_MARK", mark);
  EXPECT_EQ(Probe(), UnavailableDefenderStatus(kNow));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(mark)));
}

TEST_F(DefenderProbeWindowsTest, ChildPastTheDeadlineIsKilled) {
  // A grandchild in the child's job keeps the output open as well.
  SetVariable(L"QUENLOW_FAKE_HOST", "hang");
  EXPECT_EQ(Probe(300ms), UnavailableDefenderStatus(kNow));
}

TEST_F(DefenderProbeWindowsTest, FailingChild) {
  SetVariable(L"QUENLOW_FAKE_HOST", "fail");
  EXPECT_EQ(Probe(), UnavailableDefenderStatus(kNow));
}

TEST_F(DefenderProbeWindowsTest, MissingHost) {
  std::filesystem::remove_all(dir_.path() / "system32");
  EXPECT_EQ(Probe(), UnavailableDefenderStatus(kNow));
}

TEST(DefenderProbeSystemTest, RealSystemDirectory) {
  const std::optional<std::string> system = SystemDirectory();
  ASSERT_TRUE(system.has_value());
  const std::string host = PowerShellPath(*system);
  if (!testing::RunningUnderWine())
    GTEST_SKIP() << "real Windows: the answer depends on the machine";
  // Wine has no Windows PowerShell, only a stub of that name that prints no
  // reply: the probe answers the unavailable record.
  EXPECT_TRUE(host.ends_with("\\system32\\WindowsPowerShell/v1.0/powershell.exe")) << host;
  DefenderProbe probe(DefenderProbeDependencies{
      .launcher = DefaultProcessLauncher(),
      .wall_clock = [] { return kNow; },
      .system_directory = [] { return SystemDirectory(); },
      .timing = {.deadline = 10s, .poll_interval = 50ms},
  });
  EXPECT_EQ(probe.probe_defender(), UnavailableDefenderStatus(kNow));
}

}  // namespace
}  // namespace quenlow
