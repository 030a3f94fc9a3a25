#pragma once

#include <cstddef>
#include <string_view>

namespace quenlow {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// The length of the well-formed UTF-8 sequence that starts at `pos` (1 for
// an ASCII byte), or 0 when it is malformed. Then `*bad`, when given, is the
// offset of the first byte that makes it so (text.size() when the text ends
// inside the sequence). `pos` must lie inside `text`.
std::size_t Utf8SequenceLength(std::string_view text, std::size_t pos, std::size_t* bad = nullptr);

}  // namespace quenlow
