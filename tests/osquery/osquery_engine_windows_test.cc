// The runner with the real Windows launcher and a stand-in engine
// (fake_osquery_engine) copied into each test's folder and driven by the
// environment the runner passes on.

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>

#include "osquery/osquery_queries.h"
#include "osquery/osquery_runner.h"
#include "osquery/osquery_test_util.h"
#include "platform/windows/handle.h"
#include "platform/windows/security.h"
#include "support/child_processes.h"
#include "support/test_support.h"

namespace quenlow {
namespace {

using namespace std::chrono_literals;
using testing::InterposingLauncher;
using testing::ProcessEndsWithin;
using testing::ReadWholeFile;
using testing::Sha256Hex;
using testing::TempDir;

// Paths are kept as UTF-8 strings in these tests. u8path converts them to the wide form that
// Windows uses, whereas the plain path constructor would read the bytes in the active code page.
std::filesystem::path Native(const std::string& path) { return std::filesystem::u8path(path); }

// The value goes through a path only to turn UTF-8 into UTF-16. It lands in the environment of the
// test process itself, so it has to be set before the engine that should see it is started.
void SetVariable(const wchar_t* name, const std::string& value) {
  ::SetEnvironmentVariableW(name, Native(value).wstring().c_str());
}

// Each test works on its own copy of the engine, and picks the engine's behaviour through
// process-wide environment variables that must not leak into the next test.
class OsqueryEngineWindowsTest : public ::testing::Test {
 protected:
  // A copy lets tests append bytes to the engine, loosen its permissions or replace it while the
  // built program stays as it was.
  void SetUp() override {
    engine_ = dir_.Join("osqueryi.exe");
    std::filesystem::copy_file(Native(QUENLOW_FAKE_OSQUERY_ENGINE), Native(engine_));
  }

  // A null value deletes a variable. One that a new test sets has to be added to this list, or
  // later tests in the same process inherit it.
  void TearDown() override {
    for (const wchar_t* name :
         {L"QUENLOW_FAKE_ENGINE", L"QUENLOW_FAKE_ENGINE_MARK", L"QUENLOW_FAKE_ENGINE_FILE",
          L"QUENLOW_FAKE_ENGINE_ARGS", L"QUENLOW_FAKE_ENGINE_COUNT", L"QUENLOW_FAKE_ENGINE_SLEEP",
          L"QUENLOW_FAKE_ENGINE_PIDS", L"QUENLOW_ENGINE_PROBE"}) {
      ::SetEnvironmentVariableW(name, nullptr);
    }
  }

  // Hashes the engine file as it is at the time of the call and approves that hash, so a test that
  // alters the file must do so after calling this. A null launcher selects the default one.
  OsqueryRunner Engine(const std::string& mode, OsqueryTiming timing = {},
                       ProcessLauncher* launcher = nullptr) {
    SetVariable(L"QUENLOW_FAKE_ENGINE", mode);
    ProcessLauncher& chosen = launcher != nullptr ? *launcher : DefaultProcessLauncher();
    auto runner =
        OsqueryRunner::Create(engine_, Sha256Hex(ReadWholeFile(Native(engine_))), chosen, timing);
    // ASSERT_TRUE returns without a value, which does not compile in a function that returns a
    // runner, so a failed Create is recorded here with its error.
    EXPECT_TRUE(runner.has_value()) << runner.error();
    return std::move(runner).value();
  }

  // Each call writes the same file name, so a test has to use one runner's result before it calls
  // this again.
  OsqueryRunner Printing(const std::string& output) {
    SetVariable(L"QUENLOW_FAKE_ENGINE_FILE", dir_.WriteFile("rows", output));
    return Engine("print");
  }

  TempDir dir_;
  std::string engine_;
};

TEST_F(OsqueryEngineWindowsTest, TheEngineGetsTheFixedArgumentsAndTheAgentsEnvironment) {
  SetVariable(L"QUENLOW_ENGINE_PROBE", "inherited");
  const std::string args_file = dir_.Join("args");
  SetVariable(L"QUENLOW_FAKE_ENGINE_ARGS", args_file);
  // Quotes, backslashes and a trailing backslash: one argument, as given.
  const std::string sql = R"(SELECT "a\" b", '\\x\' FROM t WHERE p = 'C:\dir\';)";
  for (const std::string& text : {std::string(kServicesQuery.sql), sql}) {
    auto output = Engine("args").run_query(text);
    ASSERT_TRUE(output.has_value()) << output.error();
    // The engine's whole output is the probe variable's value, which it can only know if the
    // environment was passed on.
    EXPECT_EQ(*output, "inherited");
    // The file holds one argument per line with the query last, so a flag that is added, dropped
    // or moved fails here, as does a query split into two arguments.
    EXPECT_EQ(ReadWholeFile(Native(args_file)),
              "--json\n--disable_extensions=true\n--disable_events=true\n--disable_logging=true\n"
              "--disable_database=true\n--disable_distributed=true\n--config_plugin=filesystem\n"
              "--config_path=\n" +
                  text + "\n");
  }
}

TEST_F(OsqueryEngineWindowsTest, OutputOfExactly8192BytesIsAcceptedAndOneMoreIsNot) {
  SetVariable(L"QUENLOW_FAKE_ENGINE_COUNT", "8192");
  auto exact = Engine("bytes").run_query("SELECT 1;");
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(*exact, std::string(8192, 'x'));

  // Still running after 8193 bytes: refused without waiting for the
  // deadline.
  SetVariable(L"QUENLOW_FAKE_ENGINE_COUNT", "8193");
  SetVariable(L"QUENLOW_FAKE_ENGINE_SLEEP", "1");
  // Taken before the runner is made, so the limit below covers hashing and creation as well as the
  // query.
  const auto start = std::chrono::steady_clock::now();
  auto refused = Engine("bytes").run_query("SELECT 1;");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "osquery_output_too_large");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
}

TEST_F(OsqueryEngineWindowsTest, AnEngineThatEndsBeforeItsOutputIsReadSucceeds) {
  // The engine exits at once; a descendant writes the rows later and keeps
  // the output open until then.
  auto output = Engine("late").run_query("SELECT 1;");
  ASSERT_TRUE(output.has_value()) << output.error();
  // A runner that stopped reading as soon as the engine process ended would return an empty string
  // here.
  EXPECT_EQ(*output, "[]");
}

TEST_F(OsqueryEngineWindowsTest, AnEngineRunningPastTheDeadlineIsKilledWithWhatItStarted) {
  const std::string pids_file = dir_.Join("pids");
  SetVariable(L"QUENLOW_FAKE_ENGINE_PIDS", pids_file);
  // The timing is short so that the test ends soon, yet it must leave the engine time to start its
  // descendant and write both process IDs.
  OsqueryRunner runner = Engine("hang", OsqueryTiming{1000ms, 10ms});
  auto output = runner.run_query("SELECT 1;");
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error(), "osquery_timeout");
  std::istringstream pids(ReadWholeFile(Native(pids_file)));
  DWORD engine = 0;
  DWORD descendant = 0;
  // The engine's ID comes first. If either is absent the test stops here instead of waiting on
  // process 0.
  ASSERT_TRUE(pids >> engine >> descendant);
  EXPECT_TRUE(ProcessEndsWithin(engine, std::chrono::seconds(5)));
  // Ending the engine alone would leave this process running, so it is checked separately.
  EXPECT_TRUE(ProcessEndsWithin(descendant, std::chrono::seconds(5)));
}

TEST_F(OsqueryEngineWindowsTest, ANonZeroExitFails) {
  auto output = Engine("fail").run_query("SELECT 1;");
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error(), "osquery_failed");
}

TEST_F(OsqueryEngineWindowsTest, ThirtyThreeServiceRowsMakeTheResultUnavailable) {
  EXPECT_EQ(Printing(testing::ServiceRows(32)).service_status()["status"], "available");
  // One row over the limit gives up the whole result; it is not cut to 32 rows.
  EXPECT_EQ(Printing(testing::ServiceRows(33)).service_status(),
            nlohmann::json({{"reason", "osquery_invalid_rows"}, {"status", "unavailable"}}));
}

TEST_F(OsqueryEngineWindowsTest, AChangedByteStopsEveryLaterQueryBeforeTheStart) {
  const std::string marker = dir_.Join("started");
  SetVariable(L"QUENLOW_FAKE_ENGINE_MARK", marker);
  // Created before the file changes, since a runner made afterwards would approve the changed
  // bytes.
  OsqueryRunner runner = Engine("fail");
  ASSERT_EQ(runner.run_query("SELECT 1;").error(), "osquery_failed");
  ASSERT_TRUE(std::filesystem::exists(Native(marker)));  // the marker does show a start
  // With the first marker gone, one found at the end could only come from a later start.
  std::filesystem::remove(Native(marker));

  // One byte more at the end: the program would still run.
  std::string bytes = ReadWholeFile(Native(engine_));
  bytes.push_back('\0');
  dir_.WriteFile("osqueryi.exe", bytes);
  // The second pass shows that a refusal does not make the next query accept the file.
  for (int i = 0; i < 2; ++i) {
    auto output = runner.run_query("SELECT 1;");
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error(), "osquery_hash_mismatch");
  }
  EXPECT_FALSE(std::filesystem::exists(Native(marker)));
}

TEST_F(OsqueryEngineWindowsTest, NothingCanReplaceTheEngineBetweenCheckAndStart) {
  const std::string substitute = dir_.WriteFile("substitute.exe", "MZ substitute");
  const std::wstring from = Native(substitute).wstring();
  const std::wstring to = Native(engine_).wstring();
  InterposingLauncher launcher;
  SetVariable(L"QUENLOW_FAKE_ENGINE_COUNT", "2");
  OsqueryRunner runner = Engine("bytes", {}, &launcher);
  // All three start as true, so the expectations below also fail if the hook never runs.
  bool replaced = true;
  bool deleted = true;
  bool written = true;
  launcher.before_start = [&] {
    // Renaming over the file, deleting it and opening it for writing are separate ways to change
    // it, and each has to fail while the query is under way.
    replaced = ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING);
    deleted = ::DeleteFileW(to.c_str());
    // This open shares everything, so a sharing conflict can only come from how another handle
    // holds the file.
    windows::Handle writer(::CreateFileW(to.c_str(), GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                         nullptr, OPEN_EXISTING, 0, nullptr));
    written = writer.valid();
  };
  auto output = runner.run_query("SELECT 1;");
  ASSERT_TRUE(output.has_value()) << output.error();
  // Two bytes were asked for, so this output shows that the approved engine ran.
  EXPECT_EQ(*output, "xx");
  EXPECT_FALSE(replaced);
  EXPECT_FALSE(deleted);
  EXPECT_FALSE(written);
  // Once the query is over the file is free again.
  launcher.before_start = nullptr;
  EXPECT_TRUE(::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING));
  // The runner still holds the first engine's hash, so the substitute is refused.
  EXPECT_EQ(runner.run_query("SELECT 1;").error(), "osquery_hash_mismatch");
}

TEST_F(OsqueryEngineWindowsTest, AnEngineOthersCanChangeIsRefusedAndNeverStarted) {
  const std::string marker = dir_.Join("started");
  SetVariable(L"QUENLOW_FAKE_ENGINE_MARK", marker);
  OsqueryRunner runner = Engine("fail");  // approved while only its owner could change it
  {
    // Everyone may write (under Wine: mode o+w, which reads back the same).
    windows::Handle file(::CreateFileW(Native(engine_).wstring().c_str(), READ_CONTROL | WRITE_DAC,
                                       FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    // The enclosing block closes this handle before the file is opened again below.
    ASSERT_TRUE(file.valid());
    // P keeps inherited entries out; SYSTEM, the owner and Everyone (WD) each get full access.
    ASSERT_TRUE(windows::ApplyProtectedDacl(file.get(), L"D:P(A;;FA;;;SY)(A;;FA;;;OW)(A;;FA;;;WD)")
                    .has_value());
  }
  // At start-up the operator learns what is wrong; a query gets the reason.
  auto refused = OsqueryRunner::Create(engine_, Sha256Hex(ReadWholeFile(Native(engine_))),
                                       DefaultProcessLauncher());
  // The hash passed in matches the file, so the permissions alone cause the refusal.
  ASSERT_FALSE(refused.has_value());
  // S-1-1-0 is the SID of Everyone. Its name is looked up because Windows translates it with the
  // display language.
  EXPECT_EQ(refused.error(), "osquery_open_failed: " + std::string(kUnsafeProgramPrefix) + engine_ +
                                 " can be changed by " + windows::AccountName("S-1-1-0"));
  auto output = runner.run_query("SELECT 1;");
  ASSERT_FALSE(output.has_value());
  // The query's error is the bare code, without the path or account name that Create reports.
  EXPECT_EQ(output.error(), "osquery_open_failed");
  EXPECT_FALSE(std::filesystem::exists(Native(marker)));
}

}  // namespace
}  // namespace quenlow
