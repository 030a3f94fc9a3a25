// The probe with the real launcher and script hosts written as shell
// scripts: a real pipe, a real environment and real process groups.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "real_probe_support.h"
#include "security/defender_probe.h"
#include "support/test_support.h"

namespace quenlow {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

constexpr UnixMillis kNow = testing::kProbeNow;
constexpr const char* kReply = testing::kProbeReply;

class DefenderProbeProcessTest : public ::testing::Test {
 protected:
  // Installs `body` as the script host below a system directory of the test
  // folder. The path joins the two with a backslash, which on POSIX is part
  // of the folder's name.
  void InstallHost(const std::string& body) {
    const std::string relative = "system32\\WindowsPowerShell/v1.0/powershell.exe";
    std::filesystem::create_directories(dir_.path() / "system32\\WindowsPowerShell" / "v1.0");
    const std::string host = dir_.WriteFile(relative, "#!/bin/sh\n" + body);
    ASSERT_EQ(::chmod(host.c_str(), 0755), 0);
  }

  DefenderStatus Probe(std::chrono::milliseconds deadline = 10s) {
    return testing::ProbeBelow(dir_, deadline);
  }

  TempDir dir_;
};

TEST_F(DefenderProbeProcessTest, ReadsTheReplyOfACleanChild) {
  // The two variables must not reach the child; everything else does.
  ASSERT_EQ(::setenv("PSModulePath", "C:\\attacker", 1), 0);
  ASSERT_EQ(::setenv("PSExecutionPolicyPreference", "Bypass", 1), 0);
  ASSERT_EQ(::setenv("QUENLOW_PROBE_KEPT", "yes", 1), 0);
  InstallHost(R"(
[ -z "${PSModulePath+x}" ] || exit 3
[ -z "${PSExecutionPolicyPreference+x}" ] || exit 4
[ "$QUENLOW_PROBE_KEPT" = yes ] || exit 5
[ "$#" = 5 ] && [ "$1" = -NoLogo ] && [ "$2" = -NoProfile ] && [ "$3" = -NonInteractive ] || exit 6
[ "$4" = -Command ] && [ "${#5}" = 819 ] || exit 7
printf '%s\n' ')" +
              std::string(kReply) + R"('
)");
  const DefenderStatus status = Probe();
  ::unsetenv("PSModulePath");
  ::unsetenv("PSExecutionPolicyPreference");
  ::unsetenv("QUENLOW_PROBE_KEPT");
  testing::ExpectTheReplysStatus(status);
}

TEST_F(DefenderProbeProcessTest, LongOutputIsDrainedThenRefused) {
  // 200 000 bytes fill the pipe several times over: the child finishes
  // writing (and leaves its mark) only because the reader drains it.
  const std::string mark = dir_.Join("finished");
  InstallHost("head -c 200000 /dev/zero | tr '\\0' ' '\nprintf '%s' '" + std::string(kReply) +
              "'\ntouch '" + mark + "'\n");
  EXPECT_EQ(Probe(), UnavailableDefenderStatus(kNow));
  EXPECT_TRUE(std::filesystem::exists(mark));
}

TEST_F(DefenderProbeProcessTest, ChildPastTheDeadlineIsKilled) {
  // A descendant in the child's group keeps the output open as well.
  InstallHost("sleep 30 &\nsleep 30\n");
  EXPECT_EQ(Probe(300ms), UnavailableDefenderStatus(kNow));
}

TEST_F(DefenderProbeProcessTest, FailingChild) {
  InstallHost("printf '%s' '" + std::string(kReply) + "'\nexit 1\n");
  EXPECT_EQ(Probe(), UnavailableDefenderStatus(kNow));
}

TEST_F(DefenderProbeProcessTest, MissingHost) {
  EXPECT_EQ(Probe(), UnavailableDefenderStatus(kNow));
}

}  // namespace
}  // namespace quenlow
