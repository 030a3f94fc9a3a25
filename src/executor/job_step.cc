#include "executor/job_step.h"

namespace quenlow {

Result<JobStepSummary> RunJobStep(std::span<const SignedJob> jobs, JobPipeline& pipeline,
                                  const YieldAndCheckStop& yield_and_check_stop) {
  JobStepSummary summary;
  for (const SignedJob& job : jobs) {
    if (yield_and_check_stop()) {
      summary.end = JobStepEnd::kStopRequested;
      return summary;
    }
    ++summary.jobs_processed;
    ASSIGN_OR_RETURN(JobOutcome outcome, pipeline.Process(job));
    if (outcome.end_job_step) {
      summary.end = JobStepEnd::kEndedByPipeline;
      return summary;
    }
  }
  return summary;
}

}  // namespace quenlow
