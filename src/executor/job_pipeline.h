#pragma once

// The job pipeline: turns one signed job into exactly one report, queued as
// a "job_result" event for the next sync, and runs it at most once even
// across crashes. In order:
//
//   1. the job time from the store's monotonic wall clock (committed when
//      the clock moved ahead);
//   2-9. the admission checks (job_admission.h);
//   10. the replay ledger: a known ID is answered without running anything
//       (a conflict, an earlier run of unknown outcome, or the stored report);
//   11. the durable "started" record;
//   12. the "job.started" log line (no line, no run);
//   13. the handler, within the reason and result limits;
//   14. the durable "finished" record with the report;
//   15. the "job.finished" log line;
//   16. the report queued in one transaction.
//
// Every decision leaves a local action log entry at the job time. Not
// thread-safe: runs on the task that owns the state store, one job at a
// time.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unix_millis.h"
#include "executor/job_context.h"
#include "executor/job_handlers.h"
#include "trust/signed_job.h"
#include "state/action_log_sink.h"
#include "state/state_records.h"
#include "state/state_store.h"

namespace quenlow {

// What the pipeline works with, all borrowed from the run loop for the
// cycle.
struct JobPipelineDependencies {
  StateStore& store;
  ActionLogSink& log;
  std::string log_path;
  const JobContext& context;
  JobHandlers& handlers;
  // The wall clock: 0 before the epoch, saturating at the largest value.
  std::function<UnixMillis()> wall_clock;
  // Shows one warning on standard error; the text comes without the
  // "Quenlow agent: " prefix and without a line feed.
  std::function<void(std::string_view text)> warn;
};

// How one job's pass ended.
struct JobOutcome {
  // The job's report; absent when the job time could not be committed.
  std::optional<JobReport> report = std::nullopt;
  // Whether the report was committed to the outbound spool.
  bool queued = false;
  // The job step must drop the jobs that remain: the job time could not be
  // committed, or the report could not be queued.
  bool end_job_step = false;
};

class JobPipeline {
 public:
  explicit JobPipeline(JobPipelineDependencies dependencies) : deps_(std::move(dependencies)) {}

  // One job through steps 1 to 16. The only error is "cannot encode job
  // result: " + cause, which ends the whole command; every other failure is
  // a report or an outcome that ends the job step.
  Result<JobOutcome> Process(const SignedJob& job);

 private:
  JobReport Decide(const SignedJob& job, UnixMillis job_time);
  JobReport AnswerFromLedger(const SignedJob& job, UnixMillis job_time,
                             const JobLedgerEntry& entry);
  JobReport Execute(const SignedJob& job, UnixMillis job_time);
  JobReport RunHandler(const SignedJob& job);
  void RecordFinished(const SignedJob& job, JobReport& report);
  JobReport Refuse(const SignedJob& job, UnixMillis job_time, std::string_view reason);
  Result<JobOutcome> Queue(const SignedJob& job, JobReport report);

  // Appends one entry about `job`; returns whether it was written.
  bool LogJob(const SignedJob& job, UnixMillis at, std::string_view action,
              std::string_view outcome, std::optional<std::string> reason);

  void Warn(const std::string& text);

  JobPipelineDependencies deps_;
};

}  // namespace quenlow
