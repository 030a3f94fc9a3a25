#pragma once

// The records nested in the agent state: queued outbound events, replay
// ledger entries with their job reports, and a certificate renewal waiting
// for its answer. Plain values with deep copy; generic JSON values keep their
// object members in ascending byte order of the names.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/secret.h"
#include "base/unix_millis.h"

namespace quenlow {

enum class EventKind {
  kFinding,
  kJobResult,
  kAgentNotice,
};

// "finding", "job_result", "agent_notice".
std::string_view EventKindName(EventKind kind);
std::optional<EventKind> EventKindFromName(std::string_view name);

struct OutboundEvent {
  std::string event_id;
  UnixMillis captured_at_unix_ms = 0;
  EventKind kind = EventKind::kFinding;
  nlohmann::json body;

  friend bool operator==(const OutboundEvent&, const OutboundEvent&) = default;
};

enum class JobStatus {
  kSucceeded,
  kFailed,
  kRefused,
};

// "succeeded", "failed", "refused".
std::string_view JobStatusName(JobStatus status);
std::optional<JobStatus> JobStatusFromName(std::string_view name);

struct JobReport {
  std::string job_id;
  JobStatus status = JobStatus::kFailed;
  std::optional<std::string> reason;
  std::optional<nlohmann::json> result;
  bool duplicate = false;
  bool local_log_recorded = false;

  friend bool operator==(const JobReport&, const JobReport&) = default;
};

// The job was recorded as started; its outcome is not known.
struct JobStarted {
  UnixMillis started_at_unix_ms = 0;

  friend bool operator==(const JobStarted&, const JobStarted&) = default;
};

// The job ended with this report.
struct JobFinished {
  JobReport report;

  friend bool operator==(const JobFinished&, const JobFinished&) = default;
};

using JobLedgerState = std::variant<JobStarted, JobFinished>;

struct JobLedgerEntry {
  std::string signature_hex;
  UnixMillis not_after_unix_ms = 0;
  JobLedgerState state;

  friend bool operator==(const JobLedgerEntry&, const JobLedgerEntry&) = default;
};

struct RenewalBody {
  std::uint16_t protocol_version = 1;
  std::string asset_id;
  std::string tenant_id;
  std::string agent_public_key_hex;
  std::string mtls_csr_pem;
  std::string request_id;

  friend bool operator==(const RenewalBody&, const RenewalBody&) = default;
};

struct RenewalRequest {
  RenewalBody body;
  std::string agent_signature_hex;

  friend bool operator==(const RenewalRequest&, const RenewalRequest&) = default;
};

struct PendingRenewal {
  RenewalRequest request;
  SecretString client_private_key_pem;  // secret

  friend bool operator==(const PendingRenewal&, const PendingRenewal&) = default;
};

}  // namespace quenlow
