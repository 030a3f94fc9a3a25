/*
 * Records jobs by ID in the agent state, first as started and then as finished, and drops entries
 * whose expiry has passed. Changes run inside a store transaction, and a lambda that returns an
 * error refuses the change. record_started must have succeeded before record_finished can find an
 * entry to complete.
 */
#include "state/replay_ledger.h"

#include <algorithm>
#include <utility>

namespace quenlow {

std::optional<JobLedgerEntry> ReplayLedger::lookup(const AgentState& state,
                                                   std::string_view job_id) {
  auto it = state.job_ledger.find(std::string(job_id));
  if (it == state.job_ledger.end()) return std::nullopt;
  return it->second;
}

Status ReplayLedger::record_started(StateStore& store, const std::string& job_id,
                                    const std::string& signature_hex, UnixMillis not_after_unix_ms,
                                    UnixMillis started_at_unix_ms) {
  return store.transact([&](AgentState& state) -> Status {
    // Tested before the duplicate check, so at 512 entries even a known ID gets the full message.
    if (state.job_ledger.size() >= kReplayLedgerCapacity) {
      return Err(std::string(kLedgerFullMessage));
    }
    // try_emplace leaves an existing entry untouched, so a repeated ID cannot turn a finished job
    // back into a started one.
    auto [it, inserted] = state.job_ledger.try_emplace(
        job_id, JobLedgerEntry{
                    .signature_hex = signature_hex,
                    .not_after_unix_ms = not_after_unix_ms,
                    .state = JobStarted{.started_at_unix_ms = started_at_unix_ms},
                });
    if (!inserted) return Err(std::string(kJobAlreadyRecordedMessage));
    return Ok();
  });
}

Status ReplayLedger::record_finished(StateStore& store, const std::string& job_id,
                                     JobReport report) {
  return store.transact([&](AgentState& state) -> Status {
    auto it = state.job_ledger.find(job_id);
    if (it == state.job_ledger.end()) return Err(std::string(kJobNotStartedMessage));
    it->second.state = JobFinished{.report = std::move(report)};
    return Ok();
  });
}

Result<std::size_t> ReplayLedger::prune_expired(StateStore& store, UnixMillis now) {
  // Strictly before: with `now` at 1000, an expiry of 999 goes and one of 1000 stays. Counting and
  // erasing share this test.
  auto expired = [now](const auto& item) { return item.second.not_after_unix_ms < now; };
  // Counting first keeps a quiet cycle free of snapshots and writes; a
  // fail-closed store refuses the prune all the same.
  if (store.fail_closed()) return Err(std::string(kFailClosedMessage));
  const auto& ledger = store.state().job_ledger;
  const auto count = static_cast<std::size_t>(std::count_if(ledger.begin(), ledger.end(), expired));
  if (count == 0) return std::size_t{0};
  RETURN_IF_ERROR(store.transact([&expired](AgentState& state) {
    std::erase_if(state.job_ledger, expired);
    return Ok();
  }));
  return count;
}

}  // namespace quenlow
