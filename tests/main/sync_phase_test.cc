// The sync phase of the cycle against the development control plane: what
// each sync carries, when acknowledged events leave the spool, when the
// reply's jobs are run, and what a failure keeps.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/io_context.hpp>
#include <fstream>
#include <sstream>

#include "dev_control_plane.h"
#include "main/run_loop.h"
#include "platform/fixed_system_info.h"
#include "state/local_action_log.h"
#include "state/outbound_spool.h"
#include "support/fault_injecting_files.h"
#include "support/test_support.h"
#include "transport/enrollment.h"

namespace quenlow {
namespace {

using nlohmann::json;
using testing::ReadWholeFile;
using testing::TempDir;

class RecordingLog final : public ActionLogSink {
 public:
  Status Append(const std::string& path, const ActionLogEntry& entry) override {
    entries.push_back(entry);
    return LocalActionLog::append(DefaultProtectedFiles(), path, entry);
  }
  std::string Actions() const {
    std::string text;
    for (const auto& e : entries)
      text += e.action + " " + e.outcome + " " + e.reason.value_or("-") + "\n";
    return text;
  }
  int Count(std::string_view action) const {
    return static_cast<int>(std::count_if(entries.begin(), entries.end(),
                                          [&](const auto& e) { return e.action == action; }));
  }
  std::vector<ActionLogEntry> entries;
};

class SyncPhaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::SystemPythonHasCryptography()) {
      GTEST_SKIP() << "/usr/bin/python3 with python3-cryptography is not available";
    }
    figures_->host_name = "host-1.example";
    figures_->memory = {.total_bytes = 1000, .available_bytes = 250};
    SetScenario(json::object());
    plane_ =
        testing::DevControlPlane::Start({"--sync-scenario", Scenario(), "--journal", Journal()});
    if (!plane_) GTEST_SKIP() << "port 443 cannot be bound here";
    RecordingLog enrollment_log;
    auto figures = figures_;
    EnrollmentDependencies deps{DefaultEnv(), DefaultProtectedFiles(),
                                [figures] { return std::make_unique<FixedSystemInfo>(figures); },
                                enrollment_log};
    auto enrolled = Enroll(plane_->EnrollmentInputsFor(StateDir()), deps);
    ASSERT_TRUE(enrolled.has_value()) << enrolled.error();
    asset_id_ = enrolled->asset_id;
  }

  std::string StateDir() const { return dir_.Join("state"); }
  std::string Scenario() const { return dir_.Join("scenario.json"); }
  std::string Journal() const { return dir_.Join("journal.jsonl"); }
  void SetScenario(const json& scenario) { std::ofstream(Scenario()) << scenario.dump(); }

  std::vector<json> Syncs() const {
    std::vector<json> syncs;
    std::istringstream lines(ReadWholeFile(Journal()));
    for (std::string line; std::getline(lines, line);) syncs.push_back(json::parse(line));
    return syncs;
  }

  // Queues `count` events before the agent runs.
  std::vector<std::string> Queue(int count) {
    auto store = StateStore::open(DefaultProtectedFiles(), StateDir(), true);
    EXPECT_TRUE(store.has_value());
    EXPECT_TRUE(store
                    ->transact([&](AgentState& state) -> Status {
                      for (int i = 0; i < count; ++i) {
                        RETURN_IF_ERROR(OutboundSpool::push(state, EventKind::kFinding,
                                                            json{{"n", i}}, 1'700'000'000'000));
                      }
                      return Ok();
                    })
                    .has_value());
    return EventIds();
  }

  AgentState Stored() {
    auto store = StateStore::open(DefaultProtectedFiles(), StateDir(), false);
    EXPECT_TRUE(store.has_value());
    return store->state();
  }
  std::vector<std::string> EventIds() {
    std::vector<std::string> ids;
    for (const auto& e : Stored().pending_events) ids.push_back(e.event_id);
    return ids;
  }

  // Runs `cycles` single-cycle runs of the agent in this process.
  Status RunCycles(int cycles, ProtectedFiles& files = DefaultProtectedFiles()) {
    RunOptions options;
    options.state_dir = StateDir();
    options.once = true;
    auto figures = figures_;
    for (int i = 0; i < cycles; ++i) {
      ServiceStopFlag stop;
      asio::io_context runtime(1);
      RunLoopDependencies deps{
          .env = DefaultEnv(),
          .files = files,
          .new_system_info = [figures] { return std::make_unique<FixedSystemInfo>(figures); },
          .log = log_,
          .err = err_,
          .stop_flag = stop,
          .runtime = runtime,
          .processes = DefaultProcessLauncher(),
      };
      ASSIGN_OR_RETURN(std::unique_ptr<RunLoop> loop, RunLoop::Start(options, deps));
      RETURN_IF_ERROR(loop->Run());
    }
    return Ok();
  }

  TempDir dir_;
  std::shared_ptr<FixedSystemFigures> figures_ = std::make_shared<FixedSystemFigures>();
  std::unique_ptr<testing::DevControlPlane> plane_;
  std::string asset_id_;
  RecordingLog log_;
  std::ostringstream err_;
};

TEST_F(SyncPhaseTest, EventsLeaveTheSpoolOnlyWhenAcknowledged) {
  std::vector<std::string> queued = Queue(3);
  SetScenario({{"replies",
                {{{"acknowledge", "none"}},
                 {{"misbehave", {"sync-http-status=503"}}},
                 {{"acknowledge", {{"first", 2}}}},
                 {{"acknowledge", "all"}}}}});
  ASSERT_TRUE(RunCycles(4).has_value());

  std::vector<json> syncs = Syncs();
  ASSERT_EQ(syncs.size(), 4u);
  // Not acknowledged, then refused: the same events in the same order.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(syncs[i]["event_ids"], json(queued)) << i;
    EXPECT_EQ(syncs[i]["asset_id"], asset_id_);
  }
  EXPECT_EQ(syncs[3]["event_ids"], json({queued[2]}));
  EXPECT_TRUE(EventIds().empty());
  EXPECT_EQ(log_.Count("transport.sync_failed"), 1);
  EXPECT_EQ(log_.Count("transport.sync_succeeded"), 3);
  EXPECT_NE(err_.str().find("Quenlow agent: sync failed; durable events retained: control plane "
                            "returned HTTP 503 Service Unavailable\n"),
            std::string::npos)
      << err_.str();
  // The heartbeat carries the cycle's figures.
  EXPECT_EQ(syncs[0]["heartbeat"]["memory_total_bytes"], 1000);
  EXPECT_EQ(syncs[0]["heartbeat"]["spool_depth"], 3);
}

TEST_F(SyncPhaseTest, JobsRunOnlyWhileTheSpoolHasRoomForTheirReports) {
  SetScenario({{"default", {{"acknowledge", "none"}, {"jobs", {{{"verb", "metrics.report"}}}}}}});
  Queue(192);
  ASSERT_TRUE(RunCycles(1).has_value());
  EXPECT_EQ(Syncs().back()["accept_jobs"], true);
  EXPECT_EQ(log_.Count("job.finished"), 1) << log_.Actions();
  EXPECT_EQ(log_.Count("transport.jobs_ignored"), 0);

  // 192 + 1 report: no room for a full batch of reports.
  log_.entries.clear();
  ASSERT_TRUE(RunCycles(1).has_value());
  EXPECT_EQ(Syncs().back()["accept_jobs"], false);
  EXPECT_EQ(log_.Count("job.started"), 0);
  EXPECT_EQ(log_.Count("transport.jobs_ignored"), 1);
}

TEST_F(SyncPhaseTest, AcknowledgementOfAnUnsentEventChangesNothing) {
  std::vector<std::string> queued = Queue(2);
  SetScenario({{"replies",
                {{{"acknowledge", "all"},
                  {"add_ids", {asset_id_ + ":9999999999999999"}},
                  {"jobs", {{{"verb", "metrics.report"}}}}}}}});
  ASSERT_TRUE(RunCycles(1).has_value());
  EXPECT_EQ(EventIds(), queued);
  EXPECT_EQ(log_.Count("transport.bad_acknowledgement"), 1);
  EXPECT_EQ(log_.Count("transport.jobs_ignored"), 1);
  EXPECT_EQ(log_.Count("job.started"), 0);
  EXPECT_NE(err_.str().find("Quenlow agent: ignored invalid acknowledgement: server acknowledged "
                            "an event that was not in this sync request\n"),
            std::string::npos)
      << err_.str();
}

TEST_F(SyncPhaseTest, JobReportsTravelWithTheNextSync) {
  SetScenario({{"replies",
                {{{"jobs",
                   {{{"verb", "metrics.report"}},
                    {{"verb", "inventory.collect"}, {"form", "array"}},
                    {{"verb", "patch.scan"}}}}},
                 {{"acknowledge", "all"}}}}});
  ASSERT_TRUE(RunCycles(2).has_value());
  std::vector<json> syncs = Syncs();
  ASSERT_EQ(syncs.size(), 2u);
  std::vector<std::string> job_ids = syncs[0]["job_ids"];
  ASSERT_EQ(job_ids.size(), 3u);
  ASSERT_EQ(syncs[1]["events"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const json& event = syncs[1]["events"][i];
    EXPECT_EQ(event["kind"], "job_result");
    EXPECT_EQ(event["body"]["job_id"], job_ids[i]);
    EXPECT_EQ(event["body"]["duplicate"], false);
  }
  EXPECT_EQ(syncs[1]["events"][0]["body"]["status"], "succeeded");
  EXPECT_TRUE(syncs[1]["events"][0]["body"]["result"].contains("memory_total_bytes"));
  EXPECT_EQ(syncs[1]["events"][1]["body"]["status"], "succeeded");
  // Allowed at enrollment were only the five read-only observations.
  EXPECT_EQ(syncs[1]["events"][2]["body"]["status"], "refused");
  EXPECT_EQ(syncs[1]["events"][2]["body"]["reason"], "verb_not_allowed");
  EXPECT_TRUE(EventIds().empty());
}

TEST_F(SyncPhaseTest, FailClosedStoreAcceptsNoJobsAndKeepsItsEvents) {
  std::vector<std::string> queued = Queue(2);
  SetScenario({{"default", {{"acknowledge", "all"}, {"jobs", {{{"verb", "metrics.report"}}}}}}});
  testing::FaultInjectingFiles files(DefaultProtectedFiles());
  // The cycle-time commit fails; the store is fail-closed from then on.
  files.SetPlan({.op = testing::FileOp::kSync, .nth = 1});
  ASSERT_TRUE(RunCycles(1, files).has_value());
  std::vector<json> syncs = Syncs();
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0]["accept_jobs"], false);
  EXPECT_EQ(syncs[0]["event_ids"], json(queued));
  EXPECT_EQ(EventIds(), queued);
  EXPECT_EQ(log_.Count("transport.bad_acknowledgement"), 1);
  EXPECT_EQ(log_.Count("transport.jobs_ignored"), 1);
  EXPECT_NE(err_.str().find("ignored invalid acknowledgement: " + std::string(kFailClosedMessage)),
            std::string::npos)
      << err_.str();
}

}  // namespace
}  // namespace quenlow
