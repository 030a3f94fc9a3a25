// The state decoder reads what is on disk, and a damaged disk is outside
// input. Whatever it accepts must also survive the store's own use of it: a
// snapshot copy, and an encoding that decodes back to the same record and
// encodes again to the same text.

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

  // A state that was read must also be writable, or the next commit fails.
  quenlow::Result<quenlow::SecretString> encoded = quenlow::EncodeAgentState(*state);
  if (!encoded.has_value()) std::abort();
  quenlow::Result<quenlow::AgentState> again = quenlow::DecodeAgentState(encoded->view());
  if (!again.has_value() || !(*again == *state)) std::abort();
  // Stable: the second commit writes what the first wrote (a float stays a
  // float, -0.0 keeps its sign).
  quenlow::Result<quenlow::SecretString> reencoded = quenlow::EncodeAgentState(*again);
  if (!reencoded.has_value() || reencoded->view() != encoded->view()) std::abort();
  return 0;
}
