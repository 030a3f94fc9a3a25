#pragma once

// The reason a failed handler's text becomes in a job report.

#include <string>
#include <string_view>

namespace quenlow {

// The longest prefix of `text` of at most 128 bytes that ends on a character
// boundary, or "handler_failed" for an empty text. Bytes that are not part
// of well-formed UTF-8 count as U+FFFD first: the reason is stored in the
// state and sent in an event body, which must both stay valid UTF-8.
std::string HandlerFailureReason(std::string_view text);

}  // namespace quenlow
