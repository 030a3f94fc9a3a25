#pragma once

// Small helpers shared by the store tests.

#include <filesystem>
#include <string>

#include "state/agent_state.h"

namespace quenlow::testing {

// Writes `state` encoded (with its own generation) to `directory/name`.
void WriteStateFile(const std::filesystem::path& directory, const std::string& name,
                    const AgentState& state);

// `state` with the given generation.
AgentState AtGeneration(AgentState state, std::uint64_t generation);

}  // namespace quenlow::testing
