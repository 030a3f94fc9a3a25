#pragma once

// The reason codes, local log actions and outcomes of the job pipeline, as
// the control plane and administrators see them in reports and log lines.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/unix_millis.h"

namespace quenlow::job_codes {

// Envelope limits, in bytes.
inline constexpr std::size_t kMaxIdBytes = 128;
inline constexpr std::size_t kMaxAssetIdBytes = 128;
inline constexpr std::size_t kMaxVerbBytes = 64;
inline constexpr std::size_t kMaxSignatureTextBytes = 128;
// Compact encodings of the payload and of a handler's result.
inline constexpr std::size_t kMaxPayloadBytes = 65'536;
inline constexpr std::size_t kMaxResultBytes = 12'288;
// A handler's failure text is cut to this many bytes.
inline constexpr std::size_t kMaxReasonBytes = 128;
// How far ahead of the job time a job may expire: 24 hours.
inline constexpr UnixMillis kMaxExpiryAheadMillis = 86'400'000;

inline constexpr std::uint16_t kJobProtocolVersion = 1;

// Refusals (report status "refused").
inline constexpr std::string_view kUnsupportedProtocolVersion = "unsupported_protocol_version";
inline constexpr std::string_view kInvalidEnvelope = "invalid_envelope";
inline constexpr std::string_view kInvalidSignedBody = "invalid_signed_body";
inline constexpr std::string_view kPayloadTooLarge = "payload_too_large";
inline constexpr std::string_view kBadSignature = "bad_signature";
inline constexpr std::string_view kExpired = "expired";
inline constexpr std::string_view kExpiryTooFar = "expiry_too_far";
inline constexpr std::string_view kWrongAsset = "wrong_asset";
inline constexpr std::string_view kUnknownVerb = "unknown_verb";
inline constexpr std::string_view kVerbNotAllowed = "verb_not_allowed";
inline constexpr std::string_view kMutationConsentUnavailable = "mutation_consent_unavailable";
inline constexpr std::string_view kJobIdConflict = "job_id_conflict";

// Failures (report status "failed").
inline constexpr std::string_view kExecutionStateUnknown = "execution_state_unknown";
inline constexpr std::string_view kLocalStateUnavailable = "local_state_unavailable";
inline constexpr std::string_view kLocalLogUnavailable = "local_log_unavailable";
inline constexpr std::string_view kHandlerFailed = "handler_failed";
inline constexpr std::string_view kResultTooLarge = "result_too_large";
inline constexpr std::string_view kTerminalStateNotDurable = "terminal_state_not_durable";

// Local action log: actions and their outcomes.
inline constexpr std::string_view kActionRefused = "job.refused";
inline constexpr std::string_view kActionDuplicate = "job.duplicate";
inline constexpr std::string_view kActionRecoveredUnknown = "job.recovered_unknown";
inline constexpr std::string_view kActionFailed = "job.failed";
inline constexpr std::string_view kActionStarted = "job.started";
inline constexpr std::string_view kActionFinished = "job.finished";
inline constexpr std::string_view kActionClockCommitFailed = "state.clock_commit_failed";
inline constexpr std::string_view kActionQueueFailed = "spool.queue_failed";

inline constexpr std::string_view kOutcomeRefused = "refused";
inline constexpr std::string_view kOutcomeNotReexecuted = "not_reexecuted";
inline constexpr std::string_view kOutcomeNotExecuted = "not_executed";
inline constexpr std::string_view kOutcomeExecuting = "executing";
inline constexpr std::string_view kOutcomeJobsDisabled = "jobs_disabled";
inline constexpr std::string_view kOutcomeBackpressure = "backpressure";

// Standard-error warnings, before ": " and the cause.
inline constexpr std::string_view kJobTimeCommitFailedPrefix = "cannot commit post-sync wall time";
inline constexpr std::string_view kQueueFailedPrefix = "could not queue job report";
// The error that ends the whole command.
inline constexpr std::string_view kEncodeReportFailedPrefix = "cannot encode job result";

}  // namespace quenlow::job_codes
