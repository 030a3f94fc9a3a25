#pragma once

// What the agent tells the control plane about itself in every exchange.

#include <cstdint>
#include <string_view>

namespace quenlow {

// The protocol version of every request and of every reply the agent accepts.
inline constexpr std::uint16_t kProtocolVersion = 1;
// The project's version (CMakeLists.txt), as the packages show it.
inline constexpr std::string_view kAgentVersion = QUENLOW_AGENT_VERSION;

}  // namespace quenlow
