#pragma once

// UTF-8 (the agent's text everywhere) to and from UTF-16 (the text of every
// Windows call). Both directions refuse invalid input instead of replacing
// it, so that a name is never silently changed into another one.

#include <string>
#include <string_view>

#include "base/result.h"

namespace quenlow::windows {

// Fails with "text is not valid UTF-8" for invalid input (an embedded NUL
// is kept and left for the caller to refuse).
Result<std::wstring> WideFromUtf8(std::string_view text);

// Fails with "text is not valid UTF-16" (an unpaired surrogate).
Result<std::string> Utf8FromWide(std::wstring_view text);

// For messages only: invalid UTF-16 becomes U+FFFD.
std::string Utf8ForDisplay(std::wstring_view text);

}  // namespace quenlow::windows
