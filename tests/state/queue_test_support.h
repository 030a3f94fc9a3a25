#pragma once

// Stores, states and bodies for the spool, ledger and action log tests.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/protected_files.h"
#include "state/agent_state.h"
#include "state/state_store.h"
#include "support/fault_injecting_files.h"

namespace quenlow::testing {

// The fixed time of the queue tests.
inline constexpr UnixMillis kNow = 1'700'000'000'000;

// A writer store over `directory` holding `state`, whose first generation
// has been committed.
StateStore CommittedStore(ProtectedFiles& files, const std::string& directory, AgentState state);

// The newest valid generation on disk, read as `status` would.
AgentState LoadedState(const std::string& directory);

// A JSON string whose compact encoding is exactly `bytes` long (at least 2).
nlohmann::json BodyOfEncodedSize(std::size_t bytes);

// `state` with `count` more finding events queued the way a push would.
AgentState WithPendingEvents(AgentState state, std::size_t count);

std::vector<std::string> PendingIds(const AgentState& state);

// Fails the `nth` call of kind `op` (any kind when nullopt) with EIO.
FaultPlan FailCall(std::optional<FileOp> op, int nth = 1);

// Makes `store` fail-closed through one failed commit.
void MakeFailClosed(StateStore& store, FaultInjectingFiles& files);

}  // namespace quenlow::testing
