// Every commit point of one whole cycle, failed in turn by the disk: an I/O
// error, a full disk and a torn (short) write at the file write, an I/O
// error at the file flush, at the rename and at the directory flush after
// the rename, each once and as a fault that stays.
//
// The cycle runs against the development control plane with queued events,
// an expired ledger entry, one signed job and a renewal request, so that it
// passes all ten commit points. After each fault the generation files must
// hold exactly what they held before the failing commit (a fault after the
// rename may leave the attempted generation newest, beside the intact last
// good one: it is the state the process failed to confirm, never a torn
// one), the loop must end
// its cycle and stop in order, the log and standard error must name the
// failure, and a fresh start must lose nothing that was committed: queued
// events are still queued or were acknowledged, the job is not run twice
// (a job started before the fault answers "execution_state_unknown"), and a
// stored renewal request is installed. The failing process then runs one
// more cycle with its clock set back, so that the cycle time needs no
// write: the fail-closed store still refuses that cycle its time, and the
// cycle runs no job and sends no renewal request.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <asio/io_context.hpp>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "dev_control_plane.h"
#include "main/run_loop.h"
#include "platform/fixed_system_info.h"
#include "state/agent_state_codec.h"
#include "state/local_action_log.h"
#include "state/outbound_spool.h"
#include "state/state_store.h"
#include "support/fault_injecting_files.h"
#include "support/test_support.h"
#include "transport/enrollment.h"

namespace quenlow {
namespace {

using nlohmann::json;
using testing::FaultInjectingFiles;
using testing::FaultPlan;
using testing::FileOp;
using testing::ReadWholeFile;
using testing::TempDir;

constexpr char kJobId[] = "job-commit-faults";
constexpr UnixMillis kHour = 3'600'000;
const std::string kRenewalFailed =
    "certificate renewal failed; the current certificate stays in use: ";

// The system clock, but never the same millisecond twice: every read is
// ahead of the stored maximum, so the cycle time and the job time are
// always committed. Set back, it reads behind everything stored.
class TickingEnv final : public Env {
 public:
  Result<std::unique_ptr<ReadableFile>> OpenForRead(const std::string& path) override {
    return DefaultEnv().OpenForRead(path);
  }
  UnixMillis WallClockUnixMillis() override {
    last_ = std::max(DefaultEnv().WallClockUnixMillis(), last_ + 1);
    return last_ - set_back_;
  }
  std::chrono::steady_clock::time_point MonotonicNow() override {
    return DefaultEnv().MonotonicNow();
  }
  void SetBack(UnixMillis by) { set_back_ = by; }

 private:
  UnixMillis last_ = 0;
  UnixMillis set_back_ = 0;
};

// Keeps every entry and writes it to the real log, as the agent does.
class RecordingLog final : public ActionLogSink {
 public:
  Status Append(const std::string& path, const ActionLogEntry& entry) override {
    entries.push_back(entry);
    if (after_append) after_append(entry);
    return LocalActionLog::append(DefaultProtectedFiles(), path, entry);
  }
  int Count(std::string_view action) const {
    return static_cast<int>(std::count_if(entries.begin(), entries.end(),
                                          [&](const auto& e) { return e.action == action; }));
  }
  std::string Text() const {
    std::string text;
    for (const auto& e : entries) {
      text += e.action + " " + e.outcome + " " + e.reason.value_or("-") + "\n";
    }
    return text;
  }
  std::vector<ActionLogEntry> entries;
  std::function<void(const ActionLogEntry&)> after_append;
};

// One commit point of the cycle, in the order the cycle reaches them, and
// what the agent says when it fails there. `warning` is the standard-error
// text before the cause; empty where the failure is told only by the log
// entry and the job report.
struct CommitPoint {
  const char* name;
  const char* action;
  const char* outcome;
  const char* reason;
  std::string warning;
};

const CommitPoint kCommitPoints[] = {
    {"cycle_time", "state.clock_commit_failed", "jobs_disabled", "local_state_unavailable",
     "could not commit monotonic wall time: "},
    {"prune", "state.prune_failed", "failed", "local_state_unavailable",
     "could not prune replay ledger: "},
    {"collection", "state.commit_failed", "failed", "local_state_unavailable",
     "could not commit collection state: "},
    {"acknowledgement", "transport.bad_acknowledgement", "ignored", "unsent_event_id",
     "ignored invalid acknowledgement: "},
    {"job_time", "state.clock_commit_failed", "jobs_disabled", "local_state_unavailable",
     "cannot commit post-sync wall time: "},
    {"job_started", "job.failed", "not_executed", "local_state_unavailable", ""},
    {"job_finished", "job.finished", "failed", "terminal_state_not_durable", ""},
    {"job_report", "spool.queue_failed", "backpressure", "local_state_unavailable",
     "could not queue job report: "},
    {"renewal_request", "transport.renewal_failed", "will_retry", "network_or_protocol_error",
     kRenewalFailed + "cannot store the renewal request: "},
    {"renewal_install", "transport.renewal_failed", "will_retry", "network_or_protocol_error",
     kRenewalFailed + "cannot install the renewed certificate: "},
};
constexpr int kCommitsPerCycle = static_cast<int>(std::size(kCommitPoints));

struct DiskFault {
  const char* name;
  FileOp op;
  int error_code;
  bool torn;
  bool after_rename;  // the new generation file may already be in place
};

const DiskFault kDiskFaults[] = {
    {"write_eio", FileOp::kWrite, EIO, false, false},
    {"write_enospc", FileOp::kWrite, ENOSPC, false, false},
    {"short_write", FileOp::kWrite, ENOSPC, true, false},
    {"fsync_eio", FileOp::kSync, EIO, false, false},
    {"rename_eio", FileOp::kRename, EIO, false, false},
    {"directory_fsync_eio", FileOp::kSyncDirectory, EIO, false, true},
};

// The generation files by name; absent ones are not listed.
using DiskImage = std::map<std::string, std::string>;

class CommitFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::SystemPythonHasCryptography()) {
      GTEST_SKIP() << "/usr/bin/python3 with python3-cryptography is not available";
    }
    figures_->host_name = "host-1.example";
    figures_->memory = {.total_bytes = 1000, .available_bytes = 250};
    SetScenario(json::object());
    plane_ = testing::DevControlPlane::Start(
        {"--sync-scenario", Scenario(), "--journal", Journal(), "--request-log", RequestLog()});
    if (!plane_) GTEST_SKIP() << "port 443 cannot be bound here";
    job_not_after_ = DefaultEnv().WallClockUnixMillis() + 3'600'000;
  }

  // A freshly enrolled device in `state_dir` with two queued events and an
  // expired ledger entry, so that the next cycle reaches every commit point.
  void EnrollAndPrepare(const std::string& state_dir) {
    RecordingLog enrollment_log;
    auto figures = figures_;
    EnrollmentDependencies deps{DefaultEnv(), DefaultProtectedFiles(),
                                [figures] { return std::make_unique<FixedSystemInfo>(figures); },
                                enrollment_log};
    auto enrolled = Enroll(plane_->EnrollmentInputsFor(state_dir), deps);
    ASSERT_TRUE(enrolled.has_value()) << enrolled.error();
    asset_id_ = enrolled->asset_id;
    enrolled->lock.reset();

    auto store = StateStore::open(DefaultProtectedFiles(), state_dir, true);
    ASSERT_TRUE(store.has_value()) << store.error();
    // A time already stored, so that a clock set back needs no write.
    const UnixMillis stored_time = DefaultEnv().WallClockUnixMillis() - 60'000;
    Status prepared = store->transact([stored_time](AgentState& state) -> Status {
      state.max_seen_unix_ms = stored_time;
      for (int i = 0; i < 2; ++i) {
        RETURN_IF_ERROR(
            OutboundSpool::push(state, EventKind::kFinding, json{{"n", i}}, 1'700'000'000'000));
      }
      JobReport report;
      report.job_id = "job-long-gone";
      report.status = JobStatus::kSucceeded;
      state.job_ledger["job-long-gone"] = JobLedgerEntry{.signature_hex = std::string(128, 'a'),
                                                         .not_after_unix_ms = 1'600'000'000'000,
                                                         .state = JobFinished{report}};
      return Ok();
    });
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
  }

  std::string Scenario() const { return dir_.Join("scenario.json"); }
  std::string Journal() const { return dir_.Join("journal.jsonl"); }
  std::string RequestLog() const { return dir_.Join("requests.jsonl"); }
  void SetScenario(const json& reply) {
    std::ofstream(Scenario()) << json{{"default", reply}}.dump();
  }
  // The same signed job every time: a later delivery is a redelivery, byte
  // for byte.
  json Job() const {
    return {{"verb", "metrics.report"}, {"id", kJobId}, {"not_after_unix_ms", job_not_after_}};
  }

  // The syncs of this case's device.
  std::vector<json> Syncs() const {
    std::vector<json> syncs;
    std::istringstream lines(ReadWholeFile(Journal()));
    for (std::string line; std::getline(lines, line);) {
      json sync = json::parse(line);
      if (sync.value("asset_id", "") == asset_id_) syncs.push_back(std::move(sync));
    }
    return syncs;
  }

  // The renewal requests the control plane has received.
  int RenewalRequests() const {
    int count = 0;
    std::istringstream lines(ReadWholeFile(RequestLog()));
    for (std::string line; std::getline(lines, line);) {
      if (json::parse(line)["path"] == "/api/v1/agent/renew") ++count;
    }
    return count;
  }

  // One process: start-up, `cycles` cycles, orderly stop. With more than
  // one, the stop request comes with the last cycle's sync reply (every
  // cycle here syncs), so that cycle hands no job on: for cycles that would
  // accept none anyway.
  Status RunCycles(const std::string& state_dir, ProtectedFiles& files, RecordingLog& log,
                   std::ostringstream& err, int cycles = 1) {
    RunOptions options;
    options.state_dir = state_dir;
    options.once = cycles == 1;
    options.interval_seconds = kMinimumIntervalSeconds;
    auto figures = figures_;
    ServiceStopFlag stop;
    int synced = 0;
    if (cycles > 1) {
      log.after_append = [&](const ActionLogEntry& entry) {
        if (entry.action == "transport.sync_succeeded" && ++synced == cycles) stop.Set();
      };
    }
    asio::io_context runtime(1);
    RunLoopDependencies deps{
        .env = env_,
        .files = files,
        .new_system_info = [figures] { return std::make_unique<FixedSystemInfo>(figures); },
        .log = log,
        .err = err,
        .stop_flag = stop,
        .runtime = runtime,
        .processes = DefaultProcessLauncher(),
        .wait_second = std::chrono::milliseconds(1),
    };
    Status ran = [&]() -> Status {
      ASSIGN_OR_RETURN(std::unique_ptr<RunLoop> loop, RunLoop::Start(options, deps));
      return loop->Run();
    }();
    log.after_append = nullptr;
    return ran;
  }

  static DiskImage Image(const std::string& state_dir) {
    DiskImage image;
    for (const char* name : {"state-a.json", "state-b.json"}) {
      const std::filesystem::path path = std::filesystem::path(state_dir) / name;
      if (std::filesystem::exists(path)) image[name] = ReadWholeFile(path);
    }
    return image;
  }

  static AgentState Load(const std::string& state_dir) {
    auto store = StateStore::open(DefaultProtectedFiles(), state_dir, false);
    EXPECT_TRUE(store.has_value()) << store.error();
    return store.has_value() ? store->state() : AgentState();
  }

  // The disk after a failed commit: nothing was written after the failing
  // call (`at_fault` is the image at that moment), every generation file is
  // complete, and the newest is the last good generation, or, for a fault
  // after the rename, the attempted one beside the last good one.
  static void ExpectLastGood(const std::string& state_dir, const DiskImage& at_fault,
                             std::uint64_t last_good, bool after_rename) {
    const DiskImage now = Image(state_dir);
    EXPECT_EQ(now, at_fault);
    std::set<std::uint64_t> generations;
    for (const auto& [name, text] : now) {
      Result<AgentState> decoded = DecodeAgentState(text);
      ASSERT_TRUE(decoded.has_value()) << name << ": " << decoded.error();
      generations.insert(decoded->generation);
    }
    ASSERT_FALSE(generations.empty());
    const std::uint64_t newest = *generations.rbegin();
    if (after_rename && newest == last_good + 1) {
      EXPECT_TRUE(generations.contains(last_good));
    } else {
      EXPECT_EQ(newest, last_good);
    }
    EXPECT_EQ(Load(state_dir).generation, newest);
  }

  // Standard error holds only "Quenlow agent: " lines; the one naming the
  // injected cause is `expected` (none when empty), every other one tells of
  // the fail-closed store.
  static void ExpectWarnings(const std::string& err, const std::string& expected) {
    std::istringstream lines(err);
    int with_cause = 0;
    for (std::string line; std::getline(lines, line);) {
      ASSERT_TRUE(line.starts_with("Quenlow agent: ")) << line;
      const std::string text = line.substr(std::string_view("Quenlow agent: ").size());
      if (!expected.empty() && text == expected) {
        ++with_cause;
      } else {
        EXPECT_TRUE(text.ends_with(kFailClosedMessage)) << text;
      }
    }
    EXPECT_EQ(with_cause, expected.empty() ? 0 : 1) << err;
  }

  TempDir dir_;
  TickingEnv env_;
  std::shared_ptr<FixedSystemFigures> figures_ = std::make_shared<FixedSystemFigures>();
  std::unique_ptr<testing::DevControlPlane> plane_;
  UnixMillis job_not_after_ = 0;
  std::string asset_id_;
};

// The matrix relies on one clean cycle passing the ten points in this order.
TEST_F(CommitFaultTest, ACleanCycleCommitsAtTenPoints) {
  const std::string state_dir = dir_.Join("state");
  ASSERT_NO_FATAL_FAILURE(EnrollAndPrepare(state_dir));
  const AgentState before = Load(state_dir);
  SetScenario({{"acknowledge", "all"}, {"jobs", {Job()}}, {"renew_certificate", true}});

  FaultInjectingFiles files(DefaultProtectedFiles());
  RecordingLog log;
  std::ostringstream err;
  ASSERT_TRUE(RunCycles(state_dir, files, log, err).has_value());
  EXPECT_EQ(err.str(), "");
  const std::vector<FileOp>& calls = files.calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), FileOp::kWrite), kCommitsPerCycle);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), FileOp::kSync), kCommitsPerCycle);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), FileOp::kRename), kCommitsPerCycle);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), FileOp::kSyncDirectory), kCommitsPerCycle);
  EXPECT_EQ(log.Text(),
            "runtime.started running -\n"
            "collection.completed succeeded -\n"
            "transport.sync_succeeded succeeded -\n"
            "job.started executing -\n"
            "job.finished succeeded -\n"
            "transport.certificate_renewed succeeded -\n"
            "runtime.stopped stopped -\n");
  const AgentState after = Load(state_dir);
  EXPECT_EQ(after.generation, before.generation + kCommitsPerCycle);
  EXPECT_FALSE(after.job_ledger.contains("job-long-gone"));
  ASSERT_EQ(after.pending_events.size(), 1u);  // the job's report, for the next sync
  EXPECT_EQ(after.pending_events[0].kind, EventKind::kJobResult);
  EXPECT_NE(after.client_private_key_pem, before.client_private_key_pem);
}

struct MatrixCase {
  int point;  // 0-based index into kCommitPoints
  DiskFault fault;
};

void PrintTo(const MatrixCase& c, std::ostream* out) {
  *out << kCommitPoints[c.point].name << " " << c.fault.name;
}

class CommitFaultMatrixTest : public CommitFaultTest,
                              public ::testing::WithParamInterface<MatrixCase> {};

TEST_P(CommitFaultMatrixTest, KeepsTheLastGoodGenerationAndLosesNothing) {
  const CommitPoint& point = kCommitPoints[GetParam().point];
  const DiskFault& fault = GetParam().fault;
  const std::string cause = OsErrorText(fault.error_code);

  for (bool stays : {false, true}) {
    SCOPED_TRACE(stays ? "the fault stays" : "the fault happens once");
    const std::string state_dir = dir_.Join(stays ? "state-stays" : "state-once");
    ASSERT_NO_FATAL_FAILURE(EnrollAndPrepare(state_dir));
    const AgentState prepared = Load(state_dir);
    SetScenario({{"acknowledge", "all"}, {"jobs", {Job()}}, {"renew_certificate", true}});

    // The faulty process: the chosen commit fails; from then on the clock
    // reads an hour behind what was stored, and a second cycle follows.
    const FaultPlan plan{.op = fault.op,
                         .nth = GetParam().point + 1,
                         .error_code = fault.error_code,
                         .later_matching_calls_fail = stays,
                         .write_half_first = fault.torn};
    FaultInjectingFiles files(DefaultProtectedFiles());
    files.SetPlan(plan);
    std::optional<DiskImage> at_fault;
    std::optional<AgentState> at_fault_state;
    files.SetBeforeFault([&] {
      at_fault = Image(state_dir);
      at_fault_state = Load(state_dir);
      env_.SetBack(kHour);
    });
    RecordingLog log;
    std::ostringstream err;
    const int renewals_before = RenewalRequests();
    Status ran = RunCycles(state_dir, files, log, err, /*cycles=*/2);
    env_.SetBack(0);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    ASSERT_TRUE(files.fault_injected());
    ASSERT_TRUE(at_fault.has_value());
    const std::uint64_t generation_before = prepared.generation + GetParam().point;
    ASSERT_NO_FATAL_FAILURE(
        ExpectLastGood(state_dir, *at_fault, generation_before, fault.after_rename));

    auto failure = std::find_if(log.entries.begin(), log.entries.end(),
                                [&](const ActionLogEntry& e) { return e.action == point.action; });
    ASSERT_NE(failure, log.entries.end()) << log.Text();
    EXPECT_EQ(failure->outcome, point.outcome);
    EXPECT_EQ(failure->reason, point.reason);
    EXPECT_EQ(failure->asset_id, asset_id_);
    EXPECT_EQ(log.entries.back().action, "runtime.stopped");
    ExpectWarnings(err.str(), point.warning.empty() ? "" : point.warning + cause);
    int started = log.Count("job.started");

    // The second cycle: its time is refused although nothing was to be
    // written, so it takes no job and renews nothing. A request stored
    // before the fault went out once, in the first cycle.
    ASSERT_EQ(log.Count("transport.sync_succeeded"), 2) << log.Text();
    EXPECT_EQ(Syncs().back()["accept_jobs"], false);
    EXPECT_EQ(RenewalRequests() - renewals_before,
              std::string_view(point.name) == "renewal_install" ? 1 : 0);
    EXPECT_NE(err.str().find("could not commit monotonic wall time: " +
                             std::string(kFailClosedMessage) + "\n"),
              std::string::npos)
        << err.str();
    auto second_clock = std::find_if(
        log.entries.rbegin(), log.entries.rend(),
        [](const ActionLogEntry& e) { return e.action == "state.clock_commit_failed"; });
    ASSERT_NE(second_clock, log.entries.rend()) << log.Text();
    EXPECT_TRUE(std::none_of(log.entries.rbegin(), second_clock, [](const ActionLogEntry& e) {
      return e.action.starts_with("job.") || e.action.find("renew") != std::string::npos;
    })) << log.Text();

    // A fault that stays: the next process still loads the last good
    // generation, runs its cycle and stops in order, and writes nothing.
    if (stays) {
      FaultInjectingFiles still_faulty(DefaultProtectedFiles());
      FaultPlan from_the_first = plan;
      from_the_first.nth = 1;
      still_faulty.SetPlan(from_the_first);
      RecordingLog again_log;
      std::ostringstream again_err;
      const std::uint64_t generation_again = Load(state_dir).generation;
      std::optional<DiskImage> at_fault_again;
      still_faulty.SetBeforeFault([&] { at_fault_again = Image(state_dir); });
      ran = RunCycles(state_dir, still_faulty, again_log, again_err);
      ASSERT_TRUE(ran.has_value()) << ran.error();
      ASSERT_TRUE(at_fault_again.has_value());
      ASSERT_NO_FATAL_FAILURE(
          ExpectLastGood(state_dir, *at_fault_again, generation_again, fault.after_rename));
      EXPECT_EQ(again_log.Count("state.clock_commit_failed"), 1) << again_log.Text();
      EXPECT_EQ(again_log.Count("job.started"), 0);
      ExpectWarnings(again_err.str(), "could not commit monotonic wall time: " + cause);
    }

    // The disk is healthy again: a fresh start, with the same job
    // redelivered, begins from what the failed processes left.
    const AgentState good = Load(state_dir);
    SetScenario({{"acknowledge", "all"}, {"jobs", {Job()}}});
    RecordingLog clean_log;
    std::ostringstream clean_err;
    ran = RunCycles(state_dir, DefaultProtectedFiles(), clean_log, clean_err);
    ASSERT_TRUE(ran.has_value()) << ran.error();
    EXPECT_EQ(clean_err.str(), "");
    const AgentState after = Load(state_dir);
    EXPECT_GT(after.generation, good.generation);
    EXPECT_GE(after.next_event_sequence, good.next_event_sequence);

    // Every event committed before the fault, and every event the fresh
    // start found, is still queued or was acknowledged by the control plane.
    std::set<std::string> acknowledged;
    for (const json& sync : Syncs()) {
      for (const json& id : sync.value("acknowledged_event_ids", json::array())) {
        acknowledged.insert(id.get<std::string>());
      }
    }
    for (const AgentState* committed : std::array<const AgentState*, 2>{&*at_fault_state, &good}) {
      for (const OutboundEvent& event : committed->pending_events) {
        const bool queued =
            std::any_of(after.pending_events.begin(), after.pending_events.end(),
                        [&](const OutboundEvent& e) { return e.event_id == event.event_id; });
        EXPECT_TRUE(queued || acknowledged.contains(event.event_id)) << event.event_id;
      }
    }

    // The job ran at most once over all processes (exactly once unless a
    // start was recorded whose run never happened); the redelivery is
    // answered from what the last good generation knew of it.
    started += clean_log.Count("job.started");
    EXPECT_LE(started, 1) << clean_log.Text();
    std::optional<JobReport> report;
    for (const OutboundEvent& event : after.pending_events) {
      if (event.kind == EventKind::kJobResult && event.body["job_id"] == kJobId) {
        report.emplace();
        report->status = *JobStatusFromName(event.body["status"].get<std::string>());
        if (event.body.contains("reason")) report->reason = event.body["reason"].get<std::string>();
        report->duplicate = event.body["duplicate"].get<bool>();
      }
    }
    ASSERT_TRUE(report.has_value());
    auto known = good.job_ledger.find(kJobId);
    if (known == good.job_ledger.end()) {
      EXPECT_EQ(clean_log.Count("job.started"), 1);
      EXPECT_EQ(report->status, JobStatus::kSucceeded);
      EXPECT_FALSE(report->duplicate);
    } else if (std::holds_alternative<JobStarted>(known->second.state)) {
      EXPECT_EQ(clean_log.Count("job.started"), 0);
      EXPECT_EQ(report->status, JobStatus::kFailed);
      EXPECT_EQ(report->reason, "execution_state_unknown");
      EXPECT_TRUE(report->duplicate);
    } else {
      EXPECT_EQ(clean_log.Count("job.started"), 0);
      EXPECT_EQ(report->status, std::get<JobFinished>(known->second.state).report.status);
      EXPECT_TRUE(report->duplicate);
    }

    // A stored renewal request is sent again and installed; otherwise the
    // identity is the last good one.
    EXPECT_FALSE(after.pending_renewal.has_value());
    if (good.pending_renewal) {
      EXPECT_EQ(after.client_private_key_pem, good.pending_renewal->client_private_key_pem);
      EXPECT_EQ(clean_log.Count("transport.certificate_renewed"), 1);
    } else {
      EXPECT_EQ(after.client_private_key_pem, good.client_private_key_pem);
    }
  }
}

std::vector<MatrixCase> AllCases() {
  std::vector<MatrixCase> cases;
  for (int point = 0; point < kCommitsPerCycle; ++point) {
    for (const DiskFault& fault : kDiskFaults) cases.push_back({point, fault});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryCommitPoint, CommitFaultMatrixTest, ::testing::ValuesIn(AllCases()),
                         [](const ::testing::TestParamInfo<MatrixCase>& info) {
                           return std::string(kCommitPoints[info.param.point].name) + "_" +
                                  info.param.fault.name;
                         });

}  // namespace
}  // namespace quenlow
