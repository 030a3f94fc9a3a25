// The job handlers over fixed system figures, scripted osquery children and
// a scripted antivirus script host.

#include "collector/execute_job.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "osquery/osquery_test_util.h"
#include "platform/fixed_system_info.h"
#include "support/fake_process_launcher.h"

namespace quenlow {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::FakeChild;
using testing::FakeProgram;

const std::string kEnginePath = "/opt/osquery/bin/osqueryi";
// The runner is created with the hash of these bytes, so changing a single one makes the engine
// count as altered.
const std::string kEngineBytes = "approved engine bytes\n";
// A fixed clock lets the tests compare the observation time exactly.
constexpr UnixMillis kNow = 1'700'000'000'000;
constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// A child that writes the given output and ends with the given exit code.
FakeChild Printing(std::string output, std::int64_t exit_code = 0) {
  FakeChild child;
  child.output = std::move(output);
  child.exit_code = exit_code;
  return child;
}

// A child without an exit code stands for one that does not end, which drives the runner into its
// deadline.
FakeChild Hanging() {
  FakeChild child;
  child.exit_code = std::nullopt;
  return child;
}

const char kOsVersionRow[] =
    R"([{"name":"Microsoft Windows 11 Pro","version":"10.0.22631","platform":"windows","arch":"64-bit"}])";
const char kProcessRow[] = R"([{"process_count":"212","resident_bytes":"4096"}])";
// Two events, of which the snapshot counts one as an error.
const char kEventRows[] = R"([{"level":"2","eventid":"7000"},{"level":"4","eventid":"7036"}])";

// The JSON library keeps object members sorted by name, so the result is in that order whatever
// order the members were added in.
std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// Holds the sources a job handler draws on, with the machine, the child processes and the clock
// replaced by scripted ones. Out of the box osquery is off and the system directory is unknown; a
// test turns on what it needs before it runs a verb.
class ExecuteJobTest : public ::testing::Test {
 protected:
  // The figures are filled inside the collector's initializer because the collector samples them
  // while it is being built. The system directory is read through a callback, so a test can still
  // set it after construction.
  ExecuteJobTest()
      : figures_(std::make_shared<FixedSystemFigures>()),
        collector_(std::make_unique<FixedSystemInfo>(FillFigures(figures_))),
        defender_(DefenderProbeDependencies{
            .launcher = defender_launcher_,
            .wall_clock = [] { return kNow; },
            .system_directory = [this] { return system_directory_; },
            .timing = {.deadline = 500ms, .poll_interval = 1ms},
        }) {
    engine_launcher_.programs[kEnginePath] = FakeProgram{kEngineBytes};
  }

  // Returns the pointer it was given, so that filling the figures fits into the initializer list.
  // Used memory comes to 8 - 2 = 6 GiB, and the agent's 50 % of one core on 2 CPUs to 25 %.
  static std::shared_ptr<FixedSystemFigures> FillFigures(std::shared_ptr<FixedSystemFigures> f) {
    f->memory = {.total_bytes = 8 * kGiB, .available_bytes = 2 * kGiB};
    f->cpu_percent = 12.5f;
    f->process = ProcessFigures{.cpu_percent = 50.0f, .resident_bytes = 1000};
    f->logical_cpus = 2;
    f->volumes = {{.type = DriveType::kFixed,
                   .mount_paths = {"C:\\"},
                   .total_bytes = 1000,
                   .free_bytes = 250}};
    f->host_name = "desk-17";
    f->os.family = OsFamily::kWindows;
    f->os.kernel_version = "22631";
    f->os.major_version = 10;
    f->physical_cores = 4;
    return f;
  }

  // Turns osquery on, with a runner that checks kEnginePath.
  void ConfigureOsquery() {
    auto runner =
        OsqueryRunner::Create(kEnginePath, testing::Sha256Hex(kEngineBytes), engine_launcher_,
                              {.deadline = 100ms, .poll_interval = 1ms});
    // ASSERT leaves only this helper, not the calling test; osquery_ then stays empty and the test
    // goes on without osquery.
    ASSERT_TRUE(runner.has_value()) << runner.error();
    osquery_.emplace(std::move(runner).value());
  }

  // Builds the sources anew on each call, so osquery configured halfway through a test takes
  // effect at the next run. A null pointer tells the handlers that there is no osquery.
  Result<Json> Run(std::string_view verb, const Json& payload = Json::object()) {
    JobHandlerSources sources{
        .collector = collector_,
        .osquery = osquery_.has_value() ? &*osquery_ : nullptr,
        .defender = defender_,
    };
    return execute_job(sources, verb, payload);
  }

  // Yields a null value after a failure, since ASSERT can't be used in a function that returns a
  // value; the caller's own checks then fail without touching an absent result.
  Json Succeeds(std::string_view verb) {
    auto result = Run(verb);
    EXPECT_TRUE(result.has_value()) << verb << ": " << result.error();
    return result.has_value() ? *result : Json();
  }

  // After an unexpected success it returns an empty text, which matches none of the expected
  // reasons.
  std::string FailureOf(std::string_view verb, const Json& payload = Json::object()) {
    auto result = Run(verb, payload);
    EXPECT_FALSE(result.has_value()) << verb;
    return result.has_value() ? std::string() : result.error();
  }

  // Members are initialised in the order declared here: the figures must come before the collector
  // that samples them, and the launcher and system directory before the probe that refers to them.
  std::shared_ptr<FixedSystemFigures> figures_;
  Collector collector_;
  testing::FakeProcessLauncher engine_launcher_;
  std::optional<OsqueryRunner> osquery_;
  testing::FakeProcessLauncher defender_launcher_;
  // While unset, the probe has no script host to start and reports the antivirus as unavailable.
  std::optional<std::string> system_directory_;
  DefenderProbe defender_;
};

// The payload is checked before the verb, so even an unknown verb answers invalid_payload. Osquery
// and the system directory are set up so that a handler that ran after all would leave a trace in
// the counters or launchers.
TEST_F(ExecuteJobTest, PayloadMustBeTheEmptyObjectWhateverTheVerb) {
  ConfigureOsquery();
  system_directory_ = "C:\\Windows\\system32";
  // Read after construction, whose own sample has already refreshed memory once.
  const int memory_refreshes = figures_->memory_refreshes;
  // Values of other types that are empty or zero don't pass for the empty object, and neither does
  // an object whose only member is null.
  const Json payloads[] = {nullptr,        Json::array(),      "", 0, false,
                           Json{{"a", 1}}, Json{{"", nullptr}}};
  for (std::string_view verb :
       {"inventory.collect", "metrics.report", "patch.scan", "service.status",
        "monitoring.snapshot", "security.status", "patch.apply", "no.such.verb"}) {
    for (const Json& payload : payloads) {
      EXPECT_EQ(FailureOf(verb, payload), "invalid_payload") << verb << " " << payload.dump();
    }
  }
  // Nothing was measured and nothing started.
  EXPECT_EQ(figures_->memory_refreshes, memory_refreshes);
  EXPECT_TRUE(engine_launcher_.started.empty());
  EXPECT_TRUE(defender_launcher_.started.empty());
}

// Verbs are matched exactly, including case, so "Metrics.report" is unknown. Osquery is off here,
// yet the answer is about the missing handler, not the missing collector.
TEST_F(ExecuteJobTest, VerbsWithoutHandler) {
  for (std::string_view verb :
       {"patch.scan", "patch.apply", "remote.session", "", "Metrics.report"}) {
    EXPECT_EQ(FailureOf(verb), "handler_not_implemented") << verb;
  }
}

// Without osquery the osquery and software members are left out altogether instead of being marked
// unavailable.
TEST_F(ExecuteJobTest, InventoryWithoutOsqueryHasTheTenHostMembers) {
  const Json inventory = Succeeds("inventory.collect");
  EXPECT_EQ(Keys(inventory), (std::vector<std::string>{
                                 "architecture", "collection_notice", "disks", "disks_truncated",
                                 "hostname", "kernel_version", "memory_total_bytes", "os_name",
                                 "os_version", "physical_core_count"}));
  EXPECT_EQ(inventory["hostname"], "desk-17");
  EXPECT_EQ(inventory["os_version"], "11 (22631)");
}

TEST_F(ExecuteJobTest, InventoryWithOsqueryAddsVersionAndSoftware) {
  ConfigureOsquery();
  // Children are handed out in the order the handler starts them: first the version query, then
  // the software query. Of the 17 software rows 16 are kept and the list is marked as truncated.
  engine_launcher_.children = {Printing(kOsVersionRow), Printing(testing::SoftwareRows(17))};
  const Json inventory = Succeeds("inventory.collect");
  ASSERT_EQ(inventory.size(), 12u);
  EXPECT_EQ(inventory["osquery"]["status"], "available");
  EXPECT_EQ(inventory["osquery"]["os_version"]["version"], "10.0.22631");
  EXPECT_EQ(inventory["software"]["status"], "available");
  EXPECT_EQ(inventory["software"]["rows"].size(), 16u);
  EXPECT_EQ(inventory["software"]["truncated"], true);
  // Nested objects too are written in byte order of their names.
  const std::string text = inventory.dump();
  // Had the first text been missing, find would return npos, the largest size, and this check
  // would fail as well.
  EXPECT_LT(text.find(R"("osquery":{"os_version":{"arch":)"),
            text.find(R"("physical_core_count")"));
}

TEST_F(ExecuteJobTest, InventoryWithAChangedEngineReportsBothMembersUnavailable) {
  ConfigureOsquery();
  // Altered after the runner was created, so the hash must be checked again at the time of a
  // query. The children scripted below would give good answers, but none may be started.
  engine_launcher_.programs[kEnginePath].bytes = "approved engine bytez\n";
  engine_launcher_.children = {Printing(kOsVersionRow), Printing(testing::SoftwareRows(1))};
  const Json inventory = Succeeds("inventory.collect");
  const Json unavailable = {{"reason", "osquery_hash_mismatch"}, {"status", "unavailable"}};
  EXPECT_EQ(inventory["osquery"], unavailable);
  EXPECT_EQ(inventory["software"], unavailable);
  EXPECT_EQ(inventory.size(), 12u);
  EXPECT_TRUE(engine_launcher_.started.empty());
}

// These verbs have nothing to report without osquery and fail, whereas the inventory still
// delivers its host members.
TEST_F(ExecuteJobTest, OsqueryVerbsNeedOsquery) {
  EXPECT_EQ(FailureOf("service.status"), "collector_not_configured");
  EXPECT_EQ(FailureOf("monitoring.snapshot"), "collector_not_configured");
}

TEST_F(ExecuteJobTest, ServiceStatus) {
  ConfigureOsquery();
  engine_launcher_.children = {Printing(testing::ServiceRows(2))};
  const Json services = Succeeds("service.status");
  EXPECT_EQ(services["status"], "available");
  EXPECT_EQ(services["rows"].size(), 2u);

  // A failed query is folded into the result: the job succeeds.
  engine_launcher_.children = {Hanging()};
  EXPECT_EQ(Succeeds("service.status"),
            (Json{{"reason", "osquery_timeout"}, {"status", "unavailable"}}));
  // A list of 33 services is refused as a whole, not shortened the way the software list is.
  engine_launcher_.children = {Printing(testing::ServiceRows(33))};
  EXPECT_EQ(Succeeds("service.status"),
            (Json{{"reason", "osquery_invalid_rows"}, {"status", "unavailable"}}));
}

TEST_F(ExecuteJobTest, MonitoringSnapshot) {
  ConfigureOsquery();
  // The scripted order is the order of the queries: processes, services, events.
  engine_launcher_.children = {Printing(kProcessRow), Printing(testing::ServiceRows(1)),
                               Printing(kEventRows)};
  Json snapshot = Succeeds("monitoring.snapshot");
  EXPECT_EQ(Keys(snapshot), (std::vector<std::string>{"processes", "services", "system_events"}));
  EXPECT_EQ(snapshot["processes"][0]["process_count"], "212");
  EXPECT_EQ(snapshot["system_events"]["error_count"], 1);

  // Only the events query fails: the snapshot still succeeds.
  engine_launcher_.children = {Printing(kProcessRow), Printing(testing::ServiceRows(1)),
                               Printing("", 1)};
  snapshot = Succeeds("monitoring.snapshot");
  EXPECT_EQ(snapshot["services"]["status"], "available");
  EXPECT_EQ(snapshot["system_events"],
            (Json{{"reason", "osquery_failed"}, {"status", "unavailable"}}));

  // The processes query fails: so does the job, with its reason.
  engine_launcher_.children = {Printing("not json")};
  EXPECT_EQ(FailureOf("monitoring.snapshot"), "osquery_invalid_json");
  engine_launcher_.children = {Hanging()};
  EXPECT_EQ(FailureOf("monitoring.snapshot"), "osquery_timeout");
}

// Used memory is 6 GiB = 6442450944 bytes, the agent's 50 % on 2 CPUs gives 25.0, and 750 of 1000
// disk bytes used gives 75.0. Comparing text also pins the order and number format.
TEST_F(ExecuteJobTest, MetricsReportMembersInByteOrder) {
  const Json report = Succeeds("metrics.report");
  EXPECT_EQ(report.dump(),
            R"({"agent_cpu_usage_percent":25.0,"agent_rss_bytes":1000,"cpu_usage_percent":12.5,)"
            R"("disk_available_bytes":250,"disk_total_bytes":1000,)"
            R"("memory_total_bytes":8589934592,"memory_used_bytes":6442450944,)"
            R"("worst_disk_used_percent":75.0})");
}

// JSON has no notation for NaN or infinity. The members stay in the report as null, so a reader
// finds eight of them in either case.
TEST_F(ExecuteJobTest, MetricsReportWritesNonFiniteFiguresAsNull) {
  figures_->cpu_percent = std::numeric_limits<float>::quiet_NaN();
  figures_->process->cpu_percent = std::numeric_limits<float>::quiet_NaN();
  // Without a disk there is no worst percentage; it is written as null too.
  figures_->volumes.clear();
  Json report = Succeeds("metrics.report");
  EXPECT_TRUE(report["cpu_usage_percent"].is_null());
  EXPECT_TRUE(report["agent_cpu_usage_percent"].is_null());
  EXPECT_TRUE(report["worst_disk_used_percent"].is_null());
  EXPECT_EQ(report.size(), 8u);

  // Infinity is not pulled down to 100 but treated like NaN.
  figures_->cpu_percent = std::numeric_limits<float>::infinity();
  report = Succeeds("metrics.report");
  EXPECT_TRUE(report["cpu_usage_percent"].is_null());
}

TEST_F(ExecuteJobTest, SecurityStatusWithoutTheAntivirus) {
  const Json status = Succeeds("security.status");
  // What isn't known is null and not false, so a reader can tell an unknown protection from one
  // that is switched off. The time comes from the fixed clock.
  EXPECT_EQ(status, (Json{{"schema", 1},
                          {"observed_at_ms", kNow},
                          {"available", false},
                          {"mode", nullptr},
                          {"antivirus_enabled", nullptr},
                          {"realtime_enabled", nullptr},
                          {"tamper_protected", nullptr},
                          {"signature_version", nullptr},
                          {"signature_updated_ms", nullptr}}));
  EXPECT_EQ(Keys(status).front(), "antivirus_enabled");
}

TEST_F(ExecuteJobTest, SecurityStatusFromTheScriptHost) {
  system_directory_ = "C:\\Windows\\system32";
  // The observation time differs from the clock by 5 ms, which shows that the script host's own
  // value is passed on instead of being replaced.
  const Json reply = {{"schema", 1},
                      {"observed_at_ms", kNow - 5},
                      {"available", true},
                      {"mode", "Normal"},
                      {"antivirus_enabled", true},
                      {"realtime_enabled", true},
                      {"tamper_protected", false},
                      {"signature_version", "1.403.1234.0"},
                      {"signature_updated_ms", kNow - 3'600'000}};
  defender_launcher_.children = {Printing(reply.dump())};
  EXPECT_EQ(Succeeds("security.status"), reply);
  // The script host failed: the job still succeeds, saying nothing is known.
  defender_launcher_.children = {Printing(reply.dump(), 1)};
  // The output is the same valid reply as before; the exit code of 1 alone is enough to discard
  // it.
  EXPECT_EQ(Succeeds("security.status")["available"], false);
}

}  // namespace
}  // namespace quenlow
