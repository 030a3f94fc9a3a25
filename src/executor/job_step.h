#pragma once

// The job step of a cycle: the jobs the sync phase handed on, in the order
// of the reply, each through the job pipeline. Before each job the step
// gives way once to the runtime and checks for a stop request; a stop, a job
// time that cannot be committed or a report that cannot be queued drops the
// jobs that remain, unreported.

#include <cstddef>
#include <functional>
#include <span>

#include "base/result.h"
#include "executor/job_pipeline.h"
#include "trust/signed_job.h"

namespace quenlow {

enum class JobStepEnd {
  kAllJobsProcessed,
  kStopRequested,    // noticed before a job; the cycle goes on to renewal
  kEndedByPipeline,  // a job time or report could not be made durable
};

struct JobStepSummary {
  std::size_t jobs_processed = 0;  // jobs that entered the pipeline
  JobStepEnd end = JobStepEnd::kAllJobsProcessed;
};

// Called before each job: yields once to the runtime, then returns whether
// the shutdown listener or the service stop flag asks to stop.
using YieldAndCheckStop = std::function<bool()>;

// The only error is the pipeline's "cannot encode job result: " + cause,
// which ends the command.
Result<JobStepSummary> RunJobStep(std::span<const SignedJob> jobs, JobPipeline& pipeline,
                                  const YieldAndCheckStop& yield_and_check_stop);

}  // namespace quenlow
