#pragma once

// Text that comes from outside the agent (the control plane's replies, the
// TLS peer's certificate, the environment) and is quoted in a message that
// reaches a terminal or a log. Such text must neither steer the terminal
// nor forge lines, and must not make a message arbitrarily long.

#include <cstddef>
#include <string>
#include <string_view>

namespace quenlow {

// How much outside text a message quotes unless it says otherwise.
inline constexpr std::size_t kQuotedTextBound = 256;

// `text` made safe to print: every control character (C0, DEL, C1), every
// character that reorders or breaks a displayed line (U+061C, U+200E, U+200F,
// U+2028 to U+202E, U+2066 to U+2069) and every byte that is not part of valid
// UTF-8 is shown as an escape ("\n", "\r", "\t", "\x1b", "\u009b"), and the
// backslash as "\\", so an escape in the result always stands for one of
// these. The escaped text is cut to at most `max_bytes` bytes, between two
// characters, and "..." follows when anything was cut.
std::string QuoteOutsideText(std::string_view text, std::size_t max_bytes = kQuotedTextBound);

// True when `text` holds a C0 control character, DEL, a C1 control
// character (U+0080 to U+009F) or a byte that is not part of valid UTF-8
// (which a terminal may take for a C1 control).
bool HasControlCharacter(std::string_view text);

}  // namespace quenlow
