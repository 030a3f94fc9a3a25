/*
 * Turns an action log entry into one line of escaped ASCII. Each text value is decoded from UTF-8
 * one character at a time, escaped and appended straight to the line, while the field names are
 * written as they are. Decoding cannot fail: malformed bytes become replacement characters, so an
 * entry with broken text still gives a line.
 */
#include "state/action_log_line.h"

#include <charconv>
#include <cstdint>

namespace quenlow {
namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

// Decodes the character at the start of `text` and says how many bytes it
// took. A byte that does not start a well-formed sequence is U+FFFD of
// length one, so that the scan always moves on.
char32_t DecodeCharacter(std::string_view text, std::size_t& length) {
  // `text` must not be empty, as its first byte is read unchecked. The bytes are read as unsigned
  // because a plain char may be negative, which would upset the comparisons below.
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::uint8_t lead = p[0];
  // Holds for every early return below, so a broken sequence costs only its first byte and the
  // bytes after it are decoded afresh.
  length = 1;
  if (lead < 0x80) return lead;
  std::size_t needed;
  char32_t minimum;
  char32_t code;
  if ((lead & 0xE0) == 0xC0) {
    needed = 2, minimum = 0x80, code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    needed = 3, minimum = 0x800, code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    needed = 4, minimum = 0x10000, code = lead & 0x07;
  } else {
    return kReplacementCharacter;
  }
  if (text.size() < needed) return kReplacementCharacter;
  for (std::size_t i = 1; i < needed; ++i) {
    if ((p[i] & 0xC0) != 0x80) return kReplacementCharacter;
    code = (code << 6) | (p[i] & 0x3F);
  }
  // Refuses overlong forms, surrogates and values past the end of Unicode. The bytes C0 80 give
  // code 0, below the minimum 0x80, and so become two replacement characters, one for each byte.
  if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return kReplacementCharacter;
  }
  length = needed;
  return code;
}

void AppendEscapedCharacter(char32_t c, std::string& out) {
  switch (c) {
    case '\t':
      out += "\\t";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '"':
    case '\'':
    case '\\':
      out += '\\';
      out += static_cast<char>(c);
      return;
    default:
      break;
  }
  if (c >= 0x20 && c <= 0x7E) {
    out += static_cast<char>(c);
    return;
  }
  char hex[8];
  auto [end, ec] = std::to_chars(hex, hex + sizeof hex, static_cast<std::uint32_t>(c), 16);
  out += "\\u{";
  out.append(hex, end);
  out += '}';
}

void AppendInt(std::int64_t value, std::string& out) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

// An absent value and the text "-" give the same output, so the line does not tell them apart.
void AppendOptional(const std::optional<std::string>& value, std::string& out) {
  AppendActionLogValue(value ? std::string_view(*value) : std::string_view("-"), out);
}

}  // namespace

void AppendActionLogValue(std::string_view value, std::string& out) {
  std::size_t characters = 0;
  while (!value.empty() && characters < kActionLogValueChars) {
    std::size_t length;
    const char32_t c = DecodeCharacter(value, length);
    AppendEscapedCharacter(c, out);
    value.remove_prefix(length);
    ++characters;
  }
}

std::string FormatActionLogLine(const ActionLogEntry& entry) {
  std::string line;
  line.reserve(96 + entry.action.size() + entry.asset_id.size() + entry.outcome.size());
  line += "at_unix_ms=";
  AppendInt(entry.at_unix_ms, line);
  line += " action=";
  AppendActionLogValue(entry.action, line);
  line += " asset_id=";
  AppendActionLogValue(entry.asset_id, line);
  line += " job_id=";
  AppendOptional(entry.job_id, line);
  line += " verb=";
  AppendOptional(entry.verb, line);
  line += " outcome=";
  AppendActionLogValue(entry.outcome, line);
  line += " reason=";
  AppendOptional(entry.reason, line);
  line += '\n';
  return line;
}

}  // namespace quenlow
