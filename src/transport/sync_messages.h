#pragma once

// The records of the sync exchange: the signed body with its heartbeat and
// batch of events, its envelope, and the control plane's reply with its
// acknowledgements, signed jobs and renewal request.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "base/unix_millis.h"
#include "state/state_records.h"
#include "transport/agent_protocol.h"
#include "trust/signed_job.h"

namespace quenlow {

// Bounds of one reply, enforced while it is read.
inline constexpr std::size_t kMaxJobsPerSync = 64;
inline constexpr std::size_t kMaxAcknowledgementsPerSync = 64;
// The longest event ID the outbound spool creates.
inline constexpr std::size_t kMaxAcknowledgedIdBytes = 145;

// Members in declared order.
struct Heartbeat {
  std::uint64_t uptime_seconds = 0;
  std::uint16_t host_cpu_basis_points = 0;
  std::uint16_t agent_cpu_basis_points = 0;
  std::uint64_t agent_rss_bytes = 0;
  std::uint64_t memory_used_bytes = 0;
  std::uint64_t memory_total_bytes = 0;
  std::uint64_t disk_available_bytes = 0;
  std::uint64_t disk_total_bytes = 0;
  std::uint32_t recognizer_state_bytes = 0;
  std::uint32_t spool_depth = 0;

  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

// Signed under "QLW-AGENT-SYNC"; members in declared order.
struct SyncBody {
  std::uint16_t protocol_version = kProtocolVersion;
  std::string asset_id;
  UnixMillis sent_at_unix_ms = 0;
  std::string agent_version = std::string(kAgentVersion);
  bool accept_jobs = false;
  Heartbeat heartbeat;
  // The batch (OutboundSpool::batch): oldest first, exactly as stored.
  std::vector<OutboundEvent> events;
};

struct SyncResponse {
  std::uint16_t protocol_version = 0;
  // At most 64, each 1 to 145 bytes; absent means none.
  std::vector<std::string> acknowledged_event_ids;
  // At most 64, in the reply's order; absent means none.
  std::vector<SignedJob> jobs;
  bool renew_certificate = false;
};

// The range checks that run before the body is built, in this order:
// sent_at_unix_ms; uptime_seconds, agent_rss_bytes, memory_used_bytes,
// memory_total_bytes, disk_available_bytes, disk_total_bytes; then for each
// event in order its captured_at_unix_ms and its body. The first failure
// gives "signed body contains an unsafe value: " + the embedded-value check
// text ("integer exceeds the RFC 8785 exact range", "non-finite number").
Status CheckSyncBodyValues(const SyncBody& body);

// The body as a JSON value, for the canonical signed-body pipeline (copies
// the event bodies).
nlohmann::json ToJsonValue(const SyncBody& body);

// The envelope as compact JSON in declared member order:
// {"body":{...},"agent_signature_hex":"..."}.
SecretString SyncRequestJson(const SyncBody& body, std::string_view signature_hex);

// Reads a reply body exactly as the exchange does. Unknown members are
// ignored; a repeated member name anywhere refuses the reply. Failures:
// "control-plane response is invalid: " + the reader's text (a JSON syntax
// error, "too many jobs in one sync", "too many event acknowledgements in one
// sync", "event acknowledgement ID is invalid", "missing field `...`",
// "invalid type for `jobs`: expected at most 64 bounded signed jobs",
// "invalid type for `acknowledged_event_ids`: expected at most 64 bounded
// event IDs", ...), then "control plane returned an unsupported protocol
// version" for a well-formed reply whose protocol_version is not 1. Numbers
// in job payloads are kept as read: an integer beyond 64 bits becomes a float
// and is left for the job's exact-range check.
Result<SyncResponse> ParseSyncResponse(std::string_view text);

}  // namespace quenlow
