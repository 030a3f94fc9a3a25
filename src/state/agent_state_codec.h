#pragma once

// The JSON text of one state generation. Encoding is compact, in declared
// member order, with the state escaping and shortest round-trip numbers.
// Decoding reads exactly one object: unknown members are skipped, a repeated
// member (outside the recognizer's signal map) makes the document invalid,
// required members and integer ranges are checked, nothing is repaired.

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "state/agent_state.h"

namespace quenlow {

// The text holds secrets: it lives in wiping memory.
SecretString EncodeAgentState(const AgentState& state);

// Whether `protocol_version` is supported is the store's decision, not the
// decoder's. The error describes the first violation found.
Result<AgentState> DecodeAgentState(std::string_view text);

// Decodes an already parsed document; its strings are moved out and whatever
// remains is wiped.
Result<AgentState> DecodeAgentStateDocument(nlohmann::json document);

}  // namespace quenlow
