#pragma once

#include <cstdint>

namespace quenlow {

// Milliseconds since the Unix epoch.
using UnixMillis = std::int64_t;

}  // namespace quenlow
