#pragma once

// The job replay ledger (`job_ledger` in the agent state): makes job
// execution at-most-once across duplicates, crashes and restarts. A job is
// durably recorded as started before it runs and as finished with its
// report after it ran; entries leave once their expiry lies before the
// store's monotonic time.
//
// Not thread-safe: used by the one task that owns the state store.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "state/agent_state.h"
#include "state/state_store.h"

namespace quenlow {

// An insert is refused when this many or more entries are present.
inline constexpr std::size_t kReplayLedgerCapacity = 512;

inline constexpr std::string_view kLedgerFullMessage = "job replay ledger is full";
inline constexpr std::string_view kJobAlreadyRecordedMessage =
    "job ID already exists in the replay ledger";
inline constexpr std::string_view kJobNotStartedMessage = "job was not durably started";

class ReplayLedger {
 public:
  ReplayLedger() = delete;

  // The entry of `job_id`, copied, or nothing. Read-only.
  static std::optional<JobLedgerEntry> lookup(const AgentState& state, std::string_view job_id);

  // Inserts a Started entry and commits, in one transaction. The job may run
  // only after this returned success.
  static Status record_started(StateStore& store, const std::string& job_id,
                               const std::string& signature_hex, UnixMillis not_after_unix_ms,
                               UnixMillis started_at_unix_ms);

  // Turns the entry of `job_id` into Finished with `report` and commits, in
  // one transaction; the signature and expiry stay.
  static Status record_finished(StateStore& store, const std::string& job_id, JobReport report);

  // Removes every entry whose expiry lies before `now` (the store's
  // monotonic time of the cycle) and commits, in one transaction. When
  // nothing expired nothing is written (a fail-closed store still refuses).
  // Returns how many were removed.
  static Result<std::size_t> prune_expired(StateStore& store, UnixMillis now);
};

}  // namespace quenlow
