#pragma once

#include <string_view>

namespace quenlow {

// The standard reason phrase of an HTTP status code (for example 403 gives
// "Forbidden"), or kUnknownReasonPhrase for a code without one.
std::string_view StandardReasonPhrase(long code);

inline constexpr std::string_view kUnknownReasonPhrase = "<unknown status code>";

}  // namespace quenlow
