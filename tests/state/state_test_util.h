#pragma once

// Small helpers shared by the store tests.

#include <filesystem>
#include <memory>
#include <string>

#include "platform/protected_files.h"
#include "state/agent_state.h"
#include "state/state_store.h"

namespace quenlow::testing {

// Writes `state` encoded (with its own generation) to `directory/name`.
void WriteStateFile(const std::filesystem::path& directory, const std::string& name,
                    const AgentState& state);

// `state` with the given generation.
AgentState AtGeneration(AgentState state, std::uint64_t generation);

// The checked directory; throws when it cannot be opened.
std::unique_ptr<ProtectedDirectory> OpenDirectory(ProtectedFiles& files,
                                                  const std::string& directory);

// The store enrollment would build in `directory` around `state`.
StateStore EnrollmentStore(ProtectedFiles& files, const std::string& directory, AgentState state);

}  // namespace quenlow::testing
