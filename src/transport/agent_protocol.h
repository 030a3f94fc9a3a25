#pragma once

// What the agent tells the control plane about itself in every exchange.

#include <cstdint>
#include <string_view>

namespace quenlow {

// The protocol version of every request and of every reply the agent accepts.
inline constexpr std::uint16_t kProtocolVersion = 1;
inline constexpr std::string_view kAgentVersion = "0.1.0";

}  // namespace quenlow
