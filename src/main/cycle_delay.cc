#include "main/cycle_delay.h"

#include <algorithm>
#include <limits>

namespace quenlow {

std::uint64_t JitterSeed(std::string_view asset_id) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : asset_id) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::uint64_t NextCycleDelaySeconds(std::uint64_t& state, std::uint64_t interval_seconds) {
  std::uint64_t x = state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  state = x;

  const std::uint64_t j = std::max<std::uint64_t>(interval_seconds / 10, 1);
  const std::uint64_t base = interval_seconds > j ? interval_seconds - j : 0;
  // 2j + 1 cannot overflow: j is at most 2^64 / 10.
  const std::uint64_t spread = x % (2 * j + 1);
  const std::uint64_t delay = spread > std::numeric_limits<std::uint64_t>::max() - base
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : base + spread;
  return std::max<std::uint64_t>(delay, 1);
}

}  // namespace quenlow
