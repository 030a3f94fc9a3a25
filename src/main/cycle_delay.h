#pragma once

// The jittered pause between two cycles. Agents that start together (after a
// power cut, say) drift apart instead of syncing in lock-step: every agent
// seeds its own generator from its asset ID.

#include <cstdint>
#include <string_view>

namespace quenlow {

// 64-bit FNV-1a of the bytes of `asset_id`.
std::uint64_t JitterSeed(std::string_view asset_id);

// Advances `state` by one xorshift64 step and returns the delay in whole
// seconds: I - j + (x mod (2j + 1)) with j = max(I / 10, 1), saturating, and
// never less than 1 second.
std::uint64_t NextCycleDelaySeconds(std::uint64_t& state, std::uint64_t interval_seconds);

}  // namespace quenlow
