#pragma once

// Reading a child's whole standard output into a small buffer. The child
// must never be left blocked on a full pipe, so output beyond the limit is
// read and thrown away until the end, and only then reported as too large.

#include <cstddef>
#include <string>

#include "base/result.h"
#include "platform/child_process.h"

namespace quenlow {

inline constexpr std::size_t kMaxDefenderOutputBytes = 8192;
inline constexpr std::size_t kDefenderReadBlockBytes = 2048;

// Reads blocks of up to kDefenderReadBlockBytes until the end of the output.
// Returns the output when it is at most kMaxDefenderOutputBytes long; fails
// when a block would take it past that (after draining to the end) or when
// a read fails.
Result<std::string> ReadBoundedOutput(ChildOutput& output);

}  // namespace quenlow
