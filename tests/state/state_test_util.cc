#include "state/state_test_util.h"

#include <fstream>
#include <stdexcept>

#include "state/agent_state_codec.h"

namespace quenlow::testing {

void WriteStateFile(const std::filesystem::path& directory, const std::string& name,
                    const AgentState& state) {
  SecretString text = EncodeAgentState(state).value();
  std::ofstream(directory / name, std::ios::binary | std::ios::trunc) << text.view();
}

AgentState AtGeneration(AgentState state, std::uint64_t generation) {
  state.generation = generation;
  return state;
}

std::unique_ptr<ProtectedDirectory> OpenDirectory(ProtectedFiles& files,
                                                  const std::string& directory) {
  auto opened = files.ensure_state_directory(directory);
  if (!opened.has_value())
    throw std::runtime_error("cannot open " + directory + ": " + opened.error());
  return std::move(opened).value();
}

StateStore EnrollmentStore(ProtectedFiles& files, const std::string& directory, AgentState state) {
  return StateStore::ForEnrollment(OpenDirectory(files, directory), std::move(state));
}

}  // namespace quenlow::testing
