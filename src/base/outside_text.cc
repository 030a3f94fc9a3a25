#include "base/outside_text.h"

#include <cstdint>

namespace quenlow {
namespace {

// One step through UTF-8 text: a code point and its length in bytes, or
// (when the bytes at the cursor are not valid UTF-8) a single byte.
struct Step {
  std::uint32_t code_point = 0;
  std::size_t length = 1;
  bool valid = false;
};

Step NextStep(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
  std::uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length;
  std::uint32_t min;
  std::uint32_t code_point;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, min = 0x80, code_point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code_point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code_point = lead & 0x07;
  } else {
    return {};
  }
  if (text.size() - at < length) return {};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {};
    code_point = (code_point << 6) | (byte(i) & 0x3F);
  }
  if (code_point < min || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return {};
  }
  return {code_point, length, true};
}

bool IsControl(std::uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Characters that reorder a displayed line or end it without being control
// characters: the bidirectional marks, embeddings, overrides and isolates,
// and the line and paragraph separators.
bool ChangesTheLine(std::uint32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

constexpr char kHexDigits[] = "0123456789abcdef";

std::string HexEscape(std::string_view prefix, std::uint32_t value, int digits) {
  std::string out(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHexDigits[(value >> shift) & 0xF];
  return out;
}

// The printable form of one step.
std::string Shown(std::string_view text, std::size_t at, const Step& step) {
  if (!step.valid) return HexEscape("\\x", static_cast<std::uint8_t>(text[at]), 2);
  switch (step.code_point) {
    case '\\':
      return "\\\\";
    case '\n':
      return "\\n";
    case '\r':
      return "\\r";
    case '\t':
      return "\\t";
    default:
      break;
  }
  if (step.code_point < 0x80 && IsControl(step.code_point)) {
    return HexEscape("\\x", step.code_point, 2);
  }
  if (IsControl(step.code_point) || ChangesTheLine(step.code_point)) {
    return HexEscape("\\u", step.code_point, 4);
  }
  return std::string(text.substr(at, step.length));
}

}  // namespace

std::string QuoteOutsideText(std::string_view text, std::size_t max_bytes) {
  std::string out;
  out.reserve(text.size() < max_bytes ? text.size() : max_bytes);
  for (std::size_t at = 0; at < text.size();) {
    Step step = NextStep(text, at);
    std::string shown = Shown(text, at, step);
    if (shown.size() > max_bytes - out.size()) {
      out += "...";
      return out;
    }
    out += shown;
    at += step.length;
  }
  return out;
}

bool HasControlCharacter(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    Step step = NextStep(text, at);
    if (!step.valid || IsControl(step.code_point)) return true;
    at += step.length;
  }
  return false;
}

}  // namespace quenlow
