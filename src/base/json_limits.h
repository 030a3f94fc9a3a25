#pragma once

// Limits that the JSON writer and the strict JSON reader share, so that text
// the writer accepts is never text the reader refuses.

#include <cstddef>

namespace quenlow {

// Deepest nesting of arrays and objects: the reader refuses more, the writer
// reports more as unreadable. nlohmann's copy, comparison and dump() recurse
// once per level; this keeps them far from the stack limit (1 MiB on a
// Windows thread).
inline constexpr std::size_t kMaxJsonDepth = 512;

}  // namespace quenlow
