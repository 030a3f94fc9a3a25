#include "state/state_test_util.h"

#include <fstream>

#include "state/agent_state_codec.h"

namespace quenlow::testing {

void WriteStateFile(const std::filesystem::path& directory, const std::string& name,
                    const AgentState& state) {
  SecretString text = EncodeAgentState(state);
  std::ofstream(directory / name, std::ios::binary | std::ios::trunc) << text.view();
}

AgentState AtGeneration(AgentState state, std::uint64_t generation) {
  state.generation = generation;
  return state;
}

}  // namespace quenlow::testing
