// The runner against scripted children: every reason code, the exact
// command line, and the clean-up after each outcome.

#include <gtest/gtest.h>

#include "osquery/osquery_config.h"
#include "osquery/osquery_queries.h"
#include "osquery/osquery_runner.h"
#include "osquery/osquery_test_util.h"
#include "osquery/query_run.h"
#include "support/fake_process_launcher.h"
#include "trust/hex.h"

namespace quenlow {
namespace {

using namespace std::chrono_literals;
using testing::FakeChild;
using testing::FakeProgram;
using testing::ServiceRows;
using testing::Sha256Hex;

const std::string kEnginePath = "/opt/osquery/bin/osqueryi";
const std::string kEngineBytes = "approved engine bytes\n";
// Runs that must not reach the deadline get a generous one, so that a busy
// machine cannot turn them into timeouts; runs meant to time out a short one.
constexpr OsqueryTiming kPatient{5s, 1ms};
constexpr OsqueryTiming kImpatient{100ms, 1ms};

FakeChild Printing(std::string output) {
  FakeChild child;
  child.output = std::move(output);
  return child;
}

class OsqueryFakeTest : public ::testing::Test {
 protected:
  OsqueryFakeTest() { launcher_.programs[kEnginePath] = FakeProgram{kEngineBytes}; }

  OsqueryRunner Runner(OsqueryTiming timing = kPatient) {
    auto runner = OsqueryRunner::Create(kEnginePath, Sha256Hex(kEngineBytes), launcher_, timing);
    EXPECT_TRUE(runner.has_value()) << runner.error();
    return std::move(runner).value();
  }

  // Runs one query with `child` and checks that the program file was open
  // while the child ran and closed afterwards.
  Result<std::string> RunWith(FakeChild child, OsqueryTiming timing = kPatient) {
    launcher_.children.push_back(std::move(child));
    auto output = Runner(timing).run_query("SELECT 1;");
    EXPECT_EQ(launcher_.open_programs, 0);
    return output;
  }

  const testing::FakeChildRecord& LastChild() { return *launcher_.started.back(); }

  testing::FakeProcessLauncher launcher_;
};

TEST_F(OsqueryFakeTest, ConfigurationChecks) {
  launcher_.programs["/opt/osquery/bin"] = FakeProgram{"", /*regular=*/false};
  const std::string digest = Sha256Hex(kEngineBytes);
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string path;
    std::string digest;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {kEnginePath, digest, ""},
      {kEnginePath, upper, ""},
      {"opt/osquery/bin/osqueryi", digest, "osquery_path_must_be_absolute_file"},
      {"", digest, "osquery_path_must_be_absolute_file"},
      {"/opt/osquery/bin", digest, "osquery_path_must_be_absolute_file"},
      {"/opt/osquery/missing", digest, "osquery_path_must_be_absolute_file"},
      // The path is checked before the digest.
      {"/opt/osquery/missing", "xyz", "osquery_path_must_be_absolute_file"},
      {kEnginePath, digest.substr(1), "osquery_invalid_sha256"},
      {kEnginePath, digest + "0", "osquery_invalid_sha256"},
      {kEnginePath, "g" + digest.substr(1), "osquery_invalid_sha256"},
      {kEnginePath, "", "osquery_invalid_sha256"},
      {kEnginePath, std::string(64, '0'), "osquery_hash_mismatch"},
  };
  for (const auto& c : cases) {
    auto config = validate_config(c.path, c.digest, launcher_);
    if (c.error.empty()) {
      ASSERT_TRUE(config.has_value()) << c.path << " " << config.error();
      EXPECT_EQ(config->path, c.path);
      EXPECT_EQ(HexEncode(config->sha256), digest);
    } else {
      ASSERT_FALSE(config.has_value()) << c.path << " " << c.digest;
      EXPECT_EQ(config.error(), c.error) << c.path << " " << c.digest;
    }
  }
  // The start-up check closes the file again and starts nothing.
  EXPECT_EQ(launcher_.open_programs, 0);
  EXPECT_TRUE(launcher_.open_programs_at_start.empty());

  auto runner = OsqueryRunner::Create(kEnginePath, std::string(64, 'a'), launcher_);
  ASSERT_FALSE(runner.has_value());
  EXPECT_EQ(runner.error(), "osquery_hash_mismatch");
}

TEST_F(OsqueryFakeTest, VerificationFailuresStartNothing) {
  struct Case {
    const char* what;
    FakeProgram program;
    std::string reason;
  };
  FakeProgram open_fails{kEngineBytes};
  open_fails.open_fails = true;
  FakeProgram size_fails{kEngineBytes};
  size_fails.size_fails = true;
  FakeProgram too_large{kEngineBytes};
  too_large.reported_size = 64ull * 1024 * 1024 + 1;
  FakeProgram read_fails{kEngineBytes};
  read_fails.read_fails = true;
  FakeProgram endless{kEngineBytes};
  endless.endless = true;
  FakeProgram changed{"approved engine bytes!"};
  const Case cases[] = {
      {"open fails", open_fails, "osquery_open_failed"},
      {"metadata fails", size_fails, "osquery_metadata_failed"},
      {"over 64 MiB by its metadata", too_large, "osquery_executable_too_large"},
      {"read fails", read_fails, "osquery_hash_failed"},
      {"grows past 64 MiB while hashed", endless, "osquery_executable_too_large"},
      {"other bytes", changed, "osquery_hash_mismatch"},
  };
  OsqueryRunner runner = Runner();
  for (const auto& c : cases) {
    launcher_.programs[kEnginePath] = c.program;
    launcher_.program_reads.clear();
    launcher_.children.push_back(Printing("[]"));
    auto output = runner.run_query("SELECT 1;");
    ASSERT_FALSE(output.has_value()) << c.what;
    EXPECT_EQ(output.error(), c.reason) << c.what;
    EXPECT_TRUE(launcher_.open_programs_at_start.empty()) << c.what;
    EXPECT_EQ(launcher_.open_programs, 0) << c.what;
    launcher_.children.clear();
  }
  // The size limit is decided before a single byte is read.
  launcher_.programs[kEnginePath] = too_large;
  launcher_.program_reads.clear();
  EXPECT_EQ(runner.run_query("SELECT 1;").error(), "osquery_executable_too_large");
  EXPECT_TRUE(launcher_.program_reads.empty());
}

TEST_F(OsqueryFakeTest, HashingReadsWholeFileIn64KiBBlocks) {
  std::string big(200 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
  launcher_.programs[kEnginePath] = FakeProgram{big};
  auto config = validate_config(kEnginePath, Sha256Hex(big), launcher_);
  ASSERT_TRUE(config.has_value()) << config.error();
  ASSERT_FALSE(launcher_.program_reads.empty());
  for (std::size_t size : launcher_.program_reads) EXPECT_EQ(size, 65536u);
  // Four blocks and the read that finds the end.
  EXPECT_EQ(launcher_.program_reads.size(), 5u);

  big[big.size() - 1] ^= 1;
  launcher_.programs[kEnginePath] = FakeProgram{big};
  EXPECT_EQ(verify_executable(*config, launcher_).error(), "osquery_hash_mismatch");
}

TEST_F(OsqueryFakeTest, RunsTheCheckedFileWithTheFixedCommandLine) {
  auto output = RunWith(Printing(R"([{"a":"b"}])"));
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(*output, R"([{"a":"b"}])");

  const auto& child = LastChild();
  EXPECT_TRUE(child.opened);
  EXPECT_EQ(child.path, kEnginePath);
  EXPECT_EQ(child.program_bytes, kEngineBytes);
  EXPECT_EQ(child.command.arguments,
            (std::vector<std::string>{
                "--json", "--disable_extensions=true", "--disable_events=true",
                "--disable_logging=true", "--disable_database=true", "--disable_distributed=true",
                "--config_plugin=filesystem", "--config_path=", "SELECT 1;"}));
  EXPECT_TRUE(child.command.environment.removed_names.empty());
  EXPECT_EQ(launcher_.open_programs_at_start, std::vector<int>{1});
  EXPECT_TRUE(child.waited);
  EXPECT_FALSE(child.killed);
}

TEST_F(OsqueryFakeTest, OutputSizeLimit) {
  auto exact = RunWith(Printing(std::string(8192, 'x')));
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(exact->size(), 8192u);

  // Still running after 8193 bytes: refused at once and killed.
  FakeChild too_much = Printing(std::string(8193, 'x'));
  too_much.exit_code.reset();
  auto refused = RunWith(too_much);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "osquery_output_too_large");
  EXPECT_TRUE(LastChild().killed);
  EXPECT_TRUE(LastChild().waited);

  FakeChild far_too_much = Printing(std::string(100000, 'x'));
  EXPECT_EQ(RunWith(far_too_much).error(), "osquery_output_too_large");
}

TEST_F(OsqueryFakeTest, AChildThatEndsBeforeItsOutputIsReadSucceeds) {
  FakeChild child = Printing("[]");
  child.output_delay = 60ms;  // exit 0 is seen first, for several polls
  auto output = RunWith(child);
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(*output, "[]");
  EXPECT_GT(LastChild().polls, 1);
  EXPECT_FALSE(LastChild().killed);
}

TEST_F(OsqueryFakeTest, FailuresAfterTheStartKillAndWait) {
  FakeChild no_output = Printing("[]");
  no_output.output_unavailable = true;
  FakeChild read_fails = Printing("[]");
  read_fails.read_fails = true;
  FakeChild exits_1 = Printing("[]");
  exits_1.exit_code = 1;
  FakeChild killed_by_signal = Printing("[]");
  killed_by_signal.exit_code = -15;
  FakeChild poll_fails = Printing("[]");
  poll_fails.poll_fails = true;
  FakeChild runs_on = Printing("[]");
  runs_on.exit_code.reset();
  FakeChild silent_until_killed;
  silent_until_killed.exit_code.reset();
  // A descendant that keeps the output open even after the kill: the run
  // still ends, because the blocked read is cancelled.
  FakeChild output_held_open = Printing("[");
  output_held_open.exit_code.reset();
  output_held_open.output_survives_kill = true;
  struct Case {
    const char* what;
    FakeChild child;
    std::string reason;
  };
  const Case cases[] = {
      {"output not available", no_output, "osquery_output_unavailable"},
      {"read fails", read_fails, "osquery_read_failed"},
      {"exit code 1", exits_1, "osquery_failed"},
      {"ended by a signal", killed_by_signal, "osquery_failed"},
      {"polling fails", poll_fails, "osquery_wait_failed"},
      {"output complete but still running", runs_on, "osquery_timeout"},
      {"no output, still running", silent_until_killed, "osquery_timeout"},
      {"output held open by a descendant", output_held_open, "osquery_timeout"},
  };
  for (const auto& c : cases) {
    auto output = RunWith(c.child, c.reason == "osquery_timeout" ? kImpatient : kPatient);
    ASSERT_FALSE(output.has_value()) << c.what;
    EXPECT_EQ(output.error(), c.reason) << c.what;
    EXPECT_TRUE(LastChild().killed) << c.what;
    EXPECT_TRUE(LastChild().waited) << c.what;
  }

  FakeChild start_fails;
  start_fails.start_fails = true;
  EXPECT_EQ(RunWith(start_fails).error(), "osquery_start_failed");
}

TEST_F(OsqueryFakeTest, AChangedExecutableFailsEveryLaterQueryWithoutAStart) {
  OsqueryRunner runner = Runner();
  launcher_.children.push_back(Printing(ServiceRows(1)));
  EXPECT_EQ(runner.service_status()["status"], "available");
  ASSERT_EQ(launcher_.open_programs_at_start.size(), 1u);

  launcher_.programs[kEnginePath].bytes[0] ^= 1;
  launcher_.children.push_back(Printing(ServiceRows(1)));
  EXPECT_EQ(runner.service_status(),
            nlohmann::json({{"reason", "osquery_hash_mismatch"}, {"status", "unavailable"}}));
  EXPECT_EQ(runner.monitoring_snapshot().error(), "osquery_hash_mismatch");
  EXPECT_EQ(runner.os_version()["reason"], "osquery_hash_mismatch");
  EXPECT_EQ(runner.software()["reason"], "osquery_hash_mismatch");
  EXPECT_EQ(launcher_.open_programs_at_start.size(), 1u);
}

TEST_F(OsqueryFakeTest, ServiceStatus) {
  OsqueryRunner runner = Runner();
  launcher_.children.push_back(Printing(ServiceRows(32)));
  nlohmann::json result = runner.service_status();
  EXPECT_EQ(result["status"], "available");
  EXPECT_EQ(result["rows"].size(), 32u);
  EXPECT_EQ(LastChild().command.arguments.back(), kServicesQuery.sql);

  launcher_.children.push_back(Printing(ServiceRows(33)));
  EXPECT_EQ(runner.service_status(),
            nlohmann::json({{"reason", "osquery_invalid_rows"}, {"status", "unavailable"}}));

  FakeChild hangs;
  hangs.exit_code.reset();
  launcher_.children.push_back(hangs);
  EXPECT_EQ(Runner(kImpatient).service_status()["reason"], "osquery_timeout");
}

TEST_F(OsqueryFakeTest, MonitoringSnapshot) {
  OsqueryRunner runner = Runner();
  launcher_.children.push_back(Printing(R"([{"process_count":"212","resident_bytes":"1024"}])"));
  launcher_.children.push_back(
      Printing(R"([{"status":"STOPPED","start_type":"AUTO_START","count":"2"}])"));
  launcher_.children.push_back(Printing(R"([{"level":"2","eventid":"7000"}])"));
  auto snapshot = runner.monitoring_snapshot();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  EXPECT_EQ(snapshot->dump(),
            R"({"processes":[{"process_count":"212","resident_bytes":"1024"}],)"
            R"("services":{"coverage":"service state counts; no service names or executable )"
            R"(paths","rows":[{"count":"2","start_type":"AUTO_START","status":"STOPPED"}],)"
            R"("status":"available"},"system_events":{"coverage":"latest System events; )"
            R"(overlapping sampled window, not a durable event stream or proof of health",)"
            R"("error_count":1,"sampled_records":1,"status":"available","truncated":false,)"
            R"("warning_count":0,"window_seconds":3600}})");
  ASSERT_EQ(launcher_.started.size(), 3u);
  EXPECT_EQ(launcher_.started[0]->command.arguments.back(), kProcessesQuery.sql);
  EXPECT_EQ(launcher_.started[1]->command.arguments.back(), kServicesQuery.sql);
  EXPECT_EQ(launcher_.started[2]->command.arguments.back(), kSystemEventsQuery.sql);

  // Only the events query fails: the snapshot stands.
  launcher_.children.push_back(Printing("[]"));
  launcher_.children.push_back(Printing("[]"));
  FakeChild events_fail;
  events_fail.exit_code = 1;
  launcher_.children.push_back(events_fail);
  snapshot = runner.monitoring_snapshot();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  EXPECT_EQ((*snapshot)["processes"], nlohmann::json::array());
  EXPECT_EQ((*snapshot)["services"]["rows"], nlohmann::json::array());
  EXPECT_EQ((*snapshot)["system_events"],
            nlohmann::json({{"reason", "osquery_failed"}, {"status", "unavailable"}}));

  // The processes query fails: so does the snapshot, and nothing else runs.
  launcher_.children.clear();
  launcher_.started.clear();
  launcher_.children.push_back(Printing(R"([{"process_count":"1","resident_bytes":"1"},)"
                                        R"({"process_count":"2","resident_bytes":"2"}])"));
  EXPECT_EQ(runner.monitoring_snapshot().error(), "osquery_invalid_rows");
  EXPECT_EQ(launcher_.started.size(), 1u);
}

TEST_F(OsqueryFakeTest, SystemEventsInTheSnapshot) {
  OsqueryRunner runner = Runner();
  std::string sixty_five = "[";
  for (int i = 0; i < 65; ++i)
    sixty_five += std::string(i ? "," : "") + R"({"level":"3","eventid":"1"})";
  sixty_five += "]";
  for (const auto& [events, sampled, truncated, status] :
       {std::tuple{std::string("[]"), 0, false, "empty_or_unreadable"},
        std::tuple{sixty_five, 64, true, "available"}}) {
    launcher_.children.push_back(Printing("[]"));
    launcher_.children.push_back(Printing("[]"));
    launcher_.children.push_back(Printing(events));
    auto snapshot = runner.monitoring_snapshot();
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    const auto& result = (*snapshot)["system_events"];
    EXPECT_EQ(result["sampled_records"], sampled);
    EXPECT_EQ(result["truncated"], truncated);
    EXPECT_EQ(result["status"], status);
    EXPECT_EQ(result["warning_count"], sampled);
  }
}

TEST_F(OsqueryFakeTest, InventoryMembers) {
  OsqueryRunner runner = Runner();
  launcher_.children.push_back(
      Printing(R"([{"name":"Windows","version":"10.0","platform":"windows","arch":"64-bit"}])"));
  EXPECT_EQ(runner.os_version().dump(),
            R"({"os_version":{"arch":"64-bit","name":"Windows","platform":"windows",)"
            R"("version":"10.0"},"status":"available"})");
  EXPECT_EQ(LastChild().command.arguments.back(), kOsVersionQuery.sql);

  launcher_.children.push_back(Printing("[]"));
  EXPECT_EQ(runner.os_version(),
            nlohmann::json({{"reason", "osquery_invalid_inventory"}, {"status", "unavailable"}}));

  for (std::size_t count : {16u, 17u}) {
    launcher_.children.push_back(Printing(testing::SoftwareRows(count)));
    nlohmann::json software = runner.software();
    EXPECT_EQ(software["status"], "available");
    EXPECT_EQ(software["rows"].size(), 16u);
    EXPECT_EQ(software["truncated"], count == 17);
    EXPECT_EQ(LastChild().command.arguments.back(), kSoftwareQuery.sql);
  }
  launcher_.children.push_back(Printing(testing::SoftwareRows(18)));
  EXPECT_EQ(runner.software()["reason"], "osquery_invalid_rows");
}

}  // namespace
}  // namespace quenlow
