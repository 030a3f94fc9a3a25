#include "executor/job_pipeline.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include "executor/handler_reason.h"
#include "executor/job_admission.h"
#include "executor/job_codes.h"
#include "state/outbound_spool.h"
#include "state/replay_ledger.h"
#include "state/state_records_codec.h"
#include "trust/canonical_json.h"

namespace quenlow {
namespace {

namespace codes = job_codes;

// A fresh report: not a duplicate, its closing log line not yet written.
JobReport NewReport(const SignedJob& job, JobStatus status, std::optional<std::string> reason,
                    std::optional<nlohmann::json> result) {
  JobReport report;
  report.job_id = job.id;
  report.status = status;
  report.reason = std::move(reason);
  report.result = std::move(result);
  return report;
}

JobReport FailedReport(const SignedJob& job, std::string_view reason) {
  return NewReport(job, JobStatus::kFailed, std::string(reason), std::nullopt);
}

// Whether a handler's result may be reported: its compact encoding fits the
// result limit, and the sync can sign it (every number within the exact
// range; otherwise the event would block the spool for good).
bool ResultReportable(const nlohmann::json& result) {
  Result<std::size_t> size = OutboundSpool::encoded_body_size(result);
  return size.has_value() && *size <= codes::kMaxResultBytes &&
         CanonicalJson::CheckEmbeddedValue(result).has_value();
}

// The report as the body of its "job_result" event.
Result<nlohmann::json> ReportBody(const JobReport& report) {
  try {
    return JobReportAsJsonValue(report);
  } catch (const nlohmann::json::exception& error) {
    return Err(error.what());
  }
}

}  // namespace

Result<JobOutcome> JobPipeline::Process(const SignedJob& job) {
  // 1. The job time never goes below the highest time ever committed.
  const UnixMillis clock = deps_.wall_clock();
  Result<UnixMillis> job_time = deps_.store.advance_wall_clock(clock);
  if (!job_time.has_value()) {
    const UnixMillis at = std::max(deps_.store.state().max_seen_unix_ms, clock);
    (void)deps_.log.Append(deps_.log_path, {.action = std::string(codes::kActionClockCommitFailed),
                                            .asset_id = deps_.context.asset_id,
                                            .outcome = std::string(codes::kOutcomeJobsDisabled),
                                            .at_unix_ms = at,
                                            .reason = std::string(codes::kLocalStateUnavailable)});
    Warn(Wrap(codes::kJobTimeCommitFailedPrefix, job_time.error_value()).text);
    return JobOutcome{.end_job_step = true};
  }
  return Queue(job, Decide(job, *job_time));
}

JobReport JobPipeline::Decide(const SignedJob& job, UnixMillis job_time) {
  // 2-9.
  if (std::optional<std::string_view> refusal = JobRefusalReason(job, deps_.context, job_time)) {
    return Refuse(job, job_time, *refusal);
  }
  // 10.
  if (std::optional<JobLedgerEntry> entry = ReplayLedger::lookup(deps_.store.state(), job.id)) {
    return AnswerFromLedger(job, job_time, *entry);
  }
  return Execute(job, job_time);
}

JobReport JobPipeline::AnswerFromLedger(const SignedJob& job, UnixMillis job_time,
                                        const JobLedgerEntry& entry) {
  if (entry.signature_hex != job.signature_hex) {
    return Refuse(job, job_time, codes::kJobIdConflict);
  }
  if (std::holds_alternative<JobStarted>(entry.state)) {
    // The earlier run may or may not have happened: never run it again.
    JobReport report = FailedReport(job, codes::kExecutionStateUnknown);
    report.duplicate = true;
    report.local_log_recorded =
        LogJob(job, job_time, codes::kActionRecoveredUnknown, codes::kOutcomeNotReexecuted,
               std::string(codes::kExecutionStateUnknown));
    return report;
  }
  JobReport report = std::get<JobFinished>(entry.state).report;
  report.duplicate = true;
  report.local_log_recorded =
      LogJob(job, job_time, codes::kActionDuplicate, codes::kOutcomeNotReexecuted, report.reason);
  return report;
}

JobReport JobPipeline::Execute(const SignedJob& job, UnixMillis job_time) {
  // 11. Durable before anything runs.
  Status started = ReplayLedger::record_started(deps_.store, job.id, job.signature_hex,
                                                job.not_after_unix_ms, job_time);
  if (!started.has_value()) {
    JobReport report = FailedReport(job, codes::kLocalStateUnavailable);
    report.local_log_recorded =
        LogJob(job, job_time, codes::kActionFailed, codes::kOutcomeNotExecuted,
               std::string(codes::kLocalStateUnavailable));
    return report;
  }

  // 12. A job that left no trace in the local log does not run.
  if (!LogJob(job, job_time, codes::kActionStarted, codes::kOutcomeExecuting, std::nullopt)) {
    JobReport report = FailedReport(job, codes::kLocalLogUnavailable);
    RecordFinished(job, report);
    return report;
  }

  // 13-15.
  JobReport report = RunHandler(job);
  RecordFinished(job, report);
  report.local_log_recorded =
      LogJob(job, job_time, codes::kActionFinished, JobStatusName(report.status), report.reason);
  return report;
}

JobReport JobPipeline::RunHandler(const SignedJob& job) {
  Result<nlohmann::json> result = Err("");
  try {
    result = deps_.handlers.Run(job.verb, job.payload);
  } catch (const std::exception&) {
    // The job was recorded as started; a handler that throws has failed.
    result = Err("");
  }
  if (!result.has_value()) return FailedReport(job, HandlerFailureReason(result.error()));
  if (!ResultReportable(*result)) return FailedReport(job, codes::kResultTooLarge);
  return NewReport(job, JobStatus::kSucceeded, std::nullopt, std::move(*result));
}

void JobPipeline::RecordFinished(const SignedJob& job, JobReport& report) {
  // 14.
  if (!ReplayLedger::record_finished(deps_.store, job.id, report).has_value()) {
    report.status = JobStatus::kFailed;
    report.reason = std::string(codes::kTerminalStateNotDurable);
    report.result.reset();
  }
}

JobReport JobPipeline::Refuse(const SignedJob& job, UnixMillis job_time, std::string_view reason) {
  JobReport report = NewReport(job, JobStatus::kRefused, std::string(reason), std::nullopt);
  report.local_log_recorded =
      LogJob(job, job_time, codes::kActionRefused, codes::kOutcomeRefused, std::string(reason));
  return report;
}

Result<JobOutcome> JobPipeline::Queue(const SignedJob& job, JobReport report) {
  // 16.
  ASSIGN_OR_RETURN_WRAP(nlohmann::json body, ReportBody(report), codes::kEncodeReportFailedPrefix);
  const UnixMillis now = deps_.wall_clock();
  Status queued = deps_.store.transact([&body, now](AgentState& state) {
    return OutboundSpool::push(state, EventKind::kJobResult, std::move(body), now);
  });
  if (!queued.has_value()) {
    (void)deps_.log.Append(deps_.log_path, {.action = std::string(codes::kActionQueueFailed),
                                            .asset_id = deps_.context.asset_id,
                                            .outcome = std::string(codes::kOutcomeBackpressure),
                                            .at_unix_ms = now,
                                            .job_id = job.id,
                                            .verb = job.verb,
                                            .reason = std::string(codes::kLocalStateUnavailable)});
    Warn(Wrap(codes::kQueueFailedPrefix, queued.error_value()).text);
    return JobOutcome{.report = std::move(report), .queued = false, .end_job_step = true};
  }
  return JobOutcome{.report = std::move(report), .queued = true, .end_job_step = false};
}

void JobPipeline::Warn(const std::string& text) {
  if (deps_.warn) deps_.warn(text);
}

bool JobPipeline::LogJob(const SignedJob& job, UnixMillis at, std::string_view action,
                         std::string_view outcome, std::optional<std::string> reason) {
  return deps_.log
      .Append(deps_.log_path, {.action = std::string(action),
                               .asset_id = deps_.context.asset_id,
                               .outcome = std::string(outcome),
                               .at_unix_ms = at,
                               .job_id = job.id,
                               .verb = job.verb,
                               .reason = std::move(reason)})
      .has_value();
}

}  // namespace quenlow
