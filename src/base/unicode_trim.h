#pragma once

#include <string_view>

namespace quenlow {

// `text` without leading and trailing characters that have the Unicode
// White_Space property. Any input is safe: a byte that does not start a
// well-formed UTF-8 sequence counts as a character that is not white space,
// so trimming stops there.
std::string_view TrimUnicodeWhiteSpace(std::string_view text);

}  // namespace quenlow
