/*
 * Turns any handler text into a short reason that is valid UTF-8. HandlerFailureReason walks the
 * text character by character: SequenceLength says whether the next bytes are well formed, and
 * either they or a replacement character are appended. It stops at the end of the text or before
 * the first character that would pass the limit. The limit counts output bytes, so replacements,
 * three bytes for one, leave room for less of the input.
 */
#include "executor/handler_reason.h"

#include <cstddef>
#include <cstdint>

#include "executor/job_codes.h"

namespace quenlow {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0
// when it does not start with one.
std::size_t SequenceLength(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  // Reads the first byte unchecked, so `text` must not be empty; the caller's loop condition
  // ensures that.
  const std::uint8_t lead = p[0];
  if (lead < 0x80) return 1;
  std::size_t length;
  std::uint32_t smallest;
  std::uint32_t code_point;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, smallest = 0x80, code_point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, smallest = 0x800, code_point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, smallest = 0x10000, code_point = lead & 0x07;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to p[length - 1].
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    // Each later byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code_point = (code_point << 6) | (p[i] & 0x3F);
  }
  const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
  // `smallest` rejects overlong forms: C0 80 decodes to 0, which is below 0x80.
  if (code_point < smallest || code_point > 0x10FFFF || surrogate) return 0;
  return length;
}

}  // namespace

std::string HandlerFailureReason(std::string_view text) {
  if (text.empty()) return std::string(job_codes::kHandlerFailed);
  std::string reason;
  while (!text.empty()) {
    const std::size_t length = SequenceLength(text);
    const std::string_view character = length == 0 ? kReplacementCharacter : text.substr(0, length);
    // Tested before appending, so a character is never split: after 127 bytes, a two-byte
    // character ends the reason at 127.
    if (reason.size() + character.size() > job_codes::kMaxReasonBytes) break;
    reason.append(character);
    // A malformed start consumes one byte only, so valid text right after it survives: E2 82 41
    // becomes two replacement characters and "A".
    text.remove_prefix(length == 0 ? 1 : length);
  }
  return reason;
}

}  // namespace quenlow
