#pragma once

// Hand-made agent states for the state tests and benchmarks.

#include <cstddef>

#include "state/agent_state.h"

namespace quenlow::testing {

// A newly enrolled state: generation 0, nothing queued, no signals.
AgentState EnrolledState();

// Every member in use: both optional texts, events of every kind, a started
// and a finished ledger entry, recognizer signals, a renewal in flight, and
// texts that need escaping.
AgentState FullState();

// A state whose encoding is about `bytes` long (events with large bodies and
// recognizer signals), for size limits and benchmarks.
AgentState StateOfSize(std::size_t bytes);

}  // namespace quenlow::testing
