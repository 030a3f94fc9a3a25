#pragma once

#include <string_view>

namespace quenlow {

// `text` (valid UTF-8) without leading and trailing characters that have the
// Unicode White_Space property.
std::string_view TrimUnicodeWhiteSpace(std::string_view text);

}  // namespace quenlow
