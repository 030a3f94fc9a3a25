// When the job pipeline cannot make something durable: the job time, the
// started and finished records, the log lines and the queued report. Commits
// fail through the fault-injecting files (one rename per state commit); the
// action log is the recording fake.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor/job_test_support.h"
#include "state/action_log_line.h"
#include "state/queue_test_support.h"
#include "state/replay_ledger.h"
#include "state/state_records_codec.h"

namespace quenlow {
namespace {

using testing::FailCall;
using testing::FileOp;
using testing::JobLine;
using testing::JobTestState;
using testing::kJobTime;
using testing::LoadedState;
using testing::MakeFailClosed;
using testing::PipelineHarness;
using testing::ValidJob;
using testing::WithPendingEvents;

using testing::kOk;
// The store's answer to a write once an earlier commit has failed. The tests expect it behind the
// pipeline's own prefix, so a change of wording here must match the store's text exactly.
const std::string kFailClosedText = "state writer is fail-closed after an earlier commit failure";

// The line expected when a report cannot be queued. Job id and verb are those of ValidJob; the
// time is a parameter because queueing reads the clock anew and may come later than the job time.
std::string QueueFailedLine(UnixMillis at) {
  return JobLine(at, "spool.queue_failed", "job-1", "metrics.report", "backpressure",
                 "local_state_unavailable");
}

// Makes the `nth` state commit from now on fail.
void FailCommit(PipelineHarness& harness, int nth) {
  // With the clock at the stored maximum the job time needs no commit, so a job makes three: 1 is
  // the started record, 2 the finished record, 3 the queued report. A clock ahead of the maximum
  // puts the commit of the job time in front of these.
  harness.files.SetPlan(FailCall(FileOp::kRename, nth));
}

TEST(JobPipelineFailureTest, AJobTimeThatCannotBeCommittedEndsTheStepWithoutAReport) {
  struct Case {
    std::string name;
    bool fail_closed_before;
  };
  for (const Case& c : {Case{"commit fails", false}, Case{"store already fail-closed", true}}) {
    SCOPED_TRACE(c.name);
    PipelineHarness harness;
    if (c.fail_closed_before) MakeFailClosed(harness.store(), harness.files);
    // The clock has to be ahead of the stored maximum, or the first case would have no job time to
    // commit and nothing would fail.
    harness.clock = kJobTime + 60'000;
    FailCommit(harness, 1);

    const JobOutcome outcome = harness.Process(ValidJob());

    EXPECT_FALSE(outcome.report.has_value());
    EXPECT_FALSE(outcome.queued);
    EXPECT_TRUE(outcome.end_job_step);
    // The action log is separate from the state store, so this line still gets through. It carries
    // the clock's time even though that time was not committed.
    EXPECT_EQ(harness.log.Lines(),
              std::vector<std::string>{FormatActionLogLine({.action = "state.clock_commit_failed",
                                                            .asset_id = "asset-1",
                                                            .outcome = "jobs_disabled",
                                                            .at_unix_ms = kJobTime + 60'000,
                                                            .reason = "local_state_unavailable"})});
    ASSERT_EQ(harness.warnings.size(), 1u);
    EXPECT_TRUE(harness.warnings[0].starts_with("cannot commit post-sync wall time: "))
        << harness.warnings[0];
    // Some detail must follow the prefix; its wording is left open.
    EXPECT_GT(harness.warnings[0].size(),
              std::string("cannot commit post-sync wall time: ").size());
    EXPECT_EQ(harness.handlers.runs, 0);
    EXPECT_TRUE(harness.state().job_ledger.empty());
    EXPECT_TRUE(harness.state().pending_events.empty());
  }
}

TEST(JobPipelineFailureTest, AStartThatCannotBeCommittedRunsNothing) {
  PipelineHarness harness;
  FailCommit(harness, 1);

  const JobOutcome outcome = harness.Process(ValidJob());

  // The last two fields are duplicate and local_log_recorded. The latter is true because the
  // job.failed line was written, although nothing reached the state on disk.
  EXPECT_EQ(*outcome.report, (JobReport{"job-1", JobStatus::kFailed, "local_state_unavailable",
                                        std::nullopt, false, true}));
  EXPECT_EQ(harness.handlers.runs, 0);
  // The store is now fail-closed, so the report cannot be queued either.
  EXPECT_EQ(harness.log.Lines(),
            (std::vector<std::string>{JobLine(kJobTime, "job.failed", "job-1", "metrics.report",
                                              "not_executed", "local_state_unavailable"),
                                      QueueFailedLine(kJobTime)}));
  EXPECT_EQ(harness.warnings,
            std::vector<std::string>{"could not queue job report: " + kFailClosedText});
  EXPECT_FALSE(outcome.queued);
  EXPECT_TRUE(outcome.end_job_step);
  // Read back from disk, not from memory: no ledger entry remains, so a later delivery of this job
  // is not taken for a repeat.
  const AgentState on_disk = LoadedState(harness.dir.path().string());
  EXPECT_TRUE(on_disk.job_ledger.empty());
  EXPECT_TRUE(on_disk.pending_events.empty());
}

// The job time of a fail-closed store is refused even when there is nothing
// to commit, which ends the job step before any check: no report.
TEST(JobPipelineFailureTest, AFailClosedStoreRefusesTheJobTimeEvenWhenTheClockStandsStill) {
  PipelineHarness harness;
  MakeFailClosed(harness.store(), harness.files);
  harness.clock = kJobTime - 1;  // behind the stored maximum: nothing to commit

  const JobOutcome outcome = harness.Process(ValidJob());

  EXPECT_FALSE(outcome.report.has_value());
  EXPECT_EQ(harness.handlers.runs, 0);
  EXPECT_TRUE(outcome.end_job_step);
  ASSERT_EQ(harness.log.Lines().size(), 1u);
  EXPECT_NE(harness.log.Lines()[0].find("state.clock_commit_failed"), std::string::npos);
}

// The started record is committed before the started line is logged. When that line fails, the job
// must still be closed in the ledger without running, and this second commit can fail too.
TEST(JobPipelineFailureTest, AJobWhoseStartCannotBeLoggedDoesNotRun) {
  struct Case {
    std::string name;
    bool finish_commit_fails;
    std::string reason;
  };
  const Case cases[] = {
      {"finished record committed", false, "local_log_unavailable"},
      {"finished record fails too", true, "terminal_state_not_durable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineHarness harness;
    // Only the named action fails; others are still recorded, which is why the queue failure below
    // can show up in the log.
    harness.log.failing_actions = {"job.started"};
    // Commit 1, the started record, goes through and commit 2, the finished record, does not. The
    // reason then changes to terminal_state_not_durable, since the ledger cannot show how the job
    // ended.
    if (c.finish_commit_fails) FailCommit(harness, 2);
    const SignedJob job = ValidJob();

    const JobOutcome outcome = harness.Process(job);

    const JobReport expected{"job-1", JobStatus::kFailed, c.reason, std::nullopt, false, false};
    EXPECT_EQ(*outcome.report, expected);
    EXPECT_EQ(harness.handlers.runs, 0);
    const auto entry = ReplayLedger::lookup(LoadedState(harness.dir.path().string()), "job-1");
    ASSERT_TRUE(entry.has_value());
    if (c.finish_commit_fails) {
      // The entry stays at started, and the failed commit has closed the store, so the report
      // cannot be queued either.
      EXPECT_TRUE(std::holds_alternative<JobStarted>(entry->state));
      EXPECT_EQ(harness.log.Lines(), std::vector<std::string>{QueueFailedLine(kJobTime)});
      EXPECT_FALSE(outcome.queued);
    } else {
      // Stored and returned report are identical here: no log line was written for the job, so
      // local_log_recorded is false in both.
      EXPECT_EQ(entry->state, JobLedgerState{JobFinished{expected}});
      EXPECT_TRUE(harness.log.Lines().empty());  // no job.finished either
      EXPECT_EQ(harness.QueuedReports(),
                std::vector<nlohmann::json>{JobReportAsJsonValue(expected)});
    }
  }
}

TEST(JobPipelineFailureTest, AFinishThatCannotBeCommittedIsReportedAndNeverRerun) {
  PipelineHarness harness;
  FailCommit(harness, 2);
  const SignedJob job = ValidJob();

  const JobOutcome outcome = harness.Process(job);

  // The handler ran and succeeded, yet the report says failed and carries no result: success is
  // not claimed for an ending that is missing from disk.
  EXPECT_EQ(*outcome.report, (JobReport{"job-1", JobStatus::kFailed, "terminal_state_not_durable",
                                        std::nullopt, false, true}));
  EXPECT_EQ(harness.handlers.runs, 1);
  EXPECT_EQ(
      harness.log.Lines(),
      (std::vector<std::string>{
          JobLine(kJobTime, "job.started", "job-1", "metrics.report", "executing", std::nullopt),
          JobLine(kJobTime, "job.finished", "job-1", "metrics.report", "failed",
                  "terminal_state_not_durable"),
          QueueFailedLine(kJobTime),
      }));
  EXPECT_TRUE(outcome.end_job_step);

  // After a restart the started record answers the redelivered job.
  harness.files.ClearPlan();
  // The restart reloads the state from disk, where only the started record exists. The run count
  // carries over, so a second execution would make it 2.
  harness.Restart();
  harness.log.Clear();
  const JobOutcome again = harness.Process(job);
  EXPECT_EQ(again.report->reason, "execution_state_unknown");
  EXPECT_EQ(harness.handlers.runs, 1);
}

TEST(JobPipelineFailureTest, AReportThatCannotBeQueuedComesBackFromTheLedgerLater) {
  PipelineHarness harness;
  // Started and finished records are commits 1 and 2 and succeed; the third, which queues the
  // report, fails. The result is therefore already safe in the ledger when the queue gives up.
  FailCommit(harness, 3);
  // Moving the clock by 7 ms inside the handler shows that the queue failure is stamped with its
  // own moment and not with the job time.
  harness.handlers.on_run = [&] { harness.clock = kJobTime + 7; };
  const SignedJob job = ValidJob();

  const JobOutcome outcome = harness.Process(job);

  const JobReport report{"job-1", JobStatus::kSucceeded, std::nullopt, kOk, false, true};
  EXPECT_EQ(*outcome.report, report);
  EXPECT_FALSE(outcome.queued);
  EXPECT_TRUE(outcome.end_job_step);
  EXPECT_EQ(harness.log.Lines().back(), QueueFailedLine(kJobTime + 7));
  ASSERT_EQ(harness.warnings.size(), 1u);
  EXPECT_TRUE(harness.warnings[0].starts_with("could not queue job report: "))
      << harness.warnings[0];
  EXPECT_TRUE(LoadedState(harness.dir.path().string()).pending_events.empty());

  harness.files.ClearPlan();
  harness.Restart();
  const JobOutcome again = harness.Process(job);
  JobReport duplicate = report;
  // The ledger copy was saved before the closing line and says false. The flag in a repeated
  // report speaks of the job.duplicate line written for this delivery, so it is true.
  duplicate.local_log_recorded = true;
  duplicate.duplicate = true;
  EXPECT_EQ(*again.report, duplicate);
  EXPECT_TRUE(again.queued);
  EXPECT_EQ(harness.handlers.runs, 1);
}

TEST(JobPipelineFailureTest, AFullSpoolEndsTheStepButKeepsTheStoreWritable) {
  // 256 waiting events fill the spool. The new report is turned away by that limit and not by a
  // failed write, so unlike the commit failures above it leaves the store open for further
  // commits.
  PipelineHarness harness(WithPendingEvents(JobTestState(), 256));

  const JobOutcome outcome = harness.Process(ValidJob());

  EXPECT_EQ(outcome.report->status, JobStatus::kSucceeded);
  EXPECT_FALSE(outcome.queued);
  EXPECT_TRUE(outcome.end_job_step);
  EXPECT_EQ(harness.warnings,
            std::vector<std::string>{"could not queue job report: outbound spool is full"});
  // No older event is dropped to make room for the new one.
  EXPECT_EQ(harness.state().pending_events.size(), 256u);
  EXPECT_FALSE(harness.store().fail_closed());
}

TEST(JobPipelineFailureTest, AFinishedJobWhoseLastLineFailsSaysSoInItsReport) {
  PipelineHarness harness;
  harness.log.failing_actions = {"job.finished"};

  const JobOutcome outcome = harness.Process(ValidJob());

  // The finished record was committed before the closing line was tried, so the status stays
  // succeeded and the result is kept. Only local_log_recorded turns false, and the report is still
  // queued.
  EXPECT_EQ(*outcome.report,
            (JobReport{"job-1", JobStatus::kSucceeded, std::nullopt, kOk, false, false}));
  EXPECT_TRUE(outcome.queued);
}

}  // namespace
}  // namespace quenlow
