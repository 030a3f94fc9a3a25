#pragma once

// The JSON text of one state generation. Encoding is compact, in declared
// member order, with the state escaping and shortest round-trip numbers.
// Decoding reads exactly one object: unknown members are skipped without
// being built, a repeated member (outside the recognizer's signal map) makes
// the document invalid, required members and integer ranges are checked,
// nothing is repaired.

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "state/agent_state.h"

namespace quenlow {

// Arrays and objects around an event body in the state document: the state
// object, `pending_events` and the event.
inline constexpr std::size_t kEventBodyEnclosingDepth = 3;

// The text holds secrets: it lives in wiping memory. A state the decoder
// would refuse to read back (text that is not UTF-8, nesting deeper than the
// reader's limit, a recognizer number that is not finite) is refused with
// "state would not read back: " and the writer's reason, so that no commit
// can store a generation that cannot be loaded.
Result<SecretString> EncodeAgentState(const AgentState& state);

// The same text written into `text`, whose storage is reused: a store keeps
// one buffer for all its commits, so a large state is not copied from buffer
// to ever larger buffer on every commit. On failure `text` is left wiped and
// empty, with its storage kept.
Status EncodeAgentStateInto(const AgentState& state, SecretString& text);

// Whether `protocol_version` is supported is the store's decision, not the
// decoder's. The error describes the first violation found. No part of the
// text passes through memory that is released unwiped, and the pending
// events, ledger entries and signal trackers are each read as soon as the
// reader has them, so the document never exists as one tree.
Result<AgentState> DecodeAgentState(std::string_view text);

}  // namespace quenlow
