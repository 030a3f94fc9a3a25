// The state decoder reads what is on disk, and a damaged disk is outside
// input. Whatever it accepts must also survive the store's own use of it: a
// snapshot copy, and an encoding that decodes back to the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "state/agent_state_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quenlow::Result<quenlow::AgentState> state = quenlow::DecodeAgentState(text);
  if (!state.has_value()) return 0;

  quenlow::AgentState snapshot = *state;
  if (!(snapshot == *state)) std::abort();

  quenlow::SecretString encoded = quenlow::EncodeAgentState(*state);
  quenlow::Result<quenlow::AgentState> again = quenlow::DecodeAgentState(encoded.view());
  if (!again.has_value() || !(*again == *state)) std::abort();
  if (quenlow::EncodeAgentState(*again).view() != encoded.view()) std::abort();
  return 0;
}
