// The job step: the handed-on jobs in order, a stop check before each, and
// the two pipeline outcomes that drop the rest.

#include "executor/job_step.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor/job_test_support.h"
#include "state/queue_test_support.h"

namespace quenlow {
namespace {

using testing::JobTestState;
using testing::kJobTime;
using testing::MakeFailClosed;
using testing::PipelineHarness;
using testing::ValidJob;
using testing::WithPendingEvents;

// The jobs differ only in id and signature, so the ids in the queue tell which of them were
// reported and in what order.
std::vector<SignedJob> ThreeJobs() {
  return {ValidJob("job-a"), ValidJob("job-b"), ValidJob("job-c")};
}

std::vector<std::string> QueuedJobIds(PipelineHarness& harness) {
  std::vector<std::string> ids;
  for (const nlohmann::json& body : harness.QueuedReports()) ids.push_back(body["job_id"]);
  return ids;
}

TEST(JobStepTest, RunsEveryJobInOrderWithAStopCheckBeforeEach) {
  PipelineHarness harness;
  JobPipeline pipeline = harness.Pipeline();
  int checks = 0;
  std::vector<int> runs_at_check;

  Result<JobStepSummary> summary = RunJobStep(ThreeJobs(), pipeline, [&] {
    ++checks;
    // Samples the run count at the moment of the check. The values 0, 1, 2 show that each check
    // comes before its job, and that none follows the last one.
    runs_at_check.push_back(harness.handlers.runs);
    return false;
  });

  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->jobs_processed, 3u);
  EXPECT_EQ(summary->end, JobStepEnd::kAllJobsProcessed);
  EXPECT_EQ(runs_at_check, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(QueuedJobIds(harness), (std::vector<std::string>{"job-a", "job-b", "job-c"}));
}

TEST(JobStepTest, AStopDropsTheRemainingJobsUnreported) {
  PipelineHarness harness;
  JobPipeline pipeline = harness.Pipeline();
  int checks = 0;

  // True at the second check only: job-a has run by then, job-b is stopped before it starts, and
  // job-c is not even checked.
  Result<JobStepSummary> summary = RunJobStep(ThreeJobs(), pipeline, [&] { return ++checks == 2; });

  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->jobs_processed, 1u);
  EXPECT_EQ(summary->end, JobStepEnd::kStopRequested);
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(QueuedJobIds(harness), std::vector<std::string>{"job-a"});
  // Dropped jobs leave no ledger entry either, so a later delivery of them is not taken for a
  // duplicate.
  EXPECT_EQ(harness.state().job_ledger.size(), 1u);
}

TEST(JobStepTest, AReportThatCannotBeQueuedDropsTheRemainingJobs) {
  // Room for exactly one more event.
  PipelineHarness harness(WithPendingEvents(JobTestState(), 255));
  JobPipeline pipeline = harness.Pipeline();

  Result<JobStepSummary> summary = RunJobStep(ThreeJobs(), pipeline, [] { return false; });

  ASSERT_TRUE(summary.has_value());
  // job-a takes the last free place. job-b runs but finds the queue full, and still counts as
  // processed; job-c is never begun.
  EXPECT_EQ(summary->jobs_processed, 2u);
  EXPECT_EQ(summary->end, JobStepEnd::kEndedByPipeline);
  EXPECT_EQ(harness.handlers.runs, 2);
  EXPECT_EQ(QueuedJobIds(harness), std::vector<std::string>{"job-a"});
}

TEST(JobStepTest, AJobTimeThatCannotBeCommittedDropsEveryJob) {
  PipelineHarness harness;
  // From here on the store refuses to commit.
  MakeFailClosed(harness.store(), harness.files);
  // A second ahead of the stored maximum, so the job time has to be committed before the first job
  // can go on.
  harness.clock = kJobTime + 1'000;
  JobPipeline pipeline = harness.Pipeline();

  Result<JobStepSummary> summary = RunJobStep(ThreeJobs(), pipeline, [] { return false; });

  ASSERT_TRUE(summary.has_value());
  // The job that met the failure is counted although no handler ran; the other two are dropped
  // without a second attempt or a second warning.
  EXPECT_EQ(summary->jobs_processed, 1u);
  EXPECT_EQ(summary->end, JobStepEnd::kEndedByPipeline);
  EXPECT_EQ(harness.handlers.runs, 0);
  EXPECT_EQ(harness.warnings.size(), 1u);
}

TEST(JobStepTest, NoJobsMeansNoStopCheck) {
  PipelineHarness harness;
  JobPipeline pipeline = harness.Pipeline();
  int checks = 0;

  // Would ask for a stop at the very first check, and the counter would show that the check took
  // place.
  Result<JobStepSummary> summary = RunJobStep({}, pipeline, [&] { return ++checks > 0; });

  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->jobs_processed, 0u);
  EXPECT_EQ(checks, 0);
}

}  // namespace
}  // namespace quenlow
