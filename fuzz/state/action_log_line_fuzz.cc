// One line of the local action log from arbitrary values (control and
// invalid bytes, very long texts). The values come from outside: job
// identifiers and verbs from the control plane, reasons from handlers and
// engines.
//
// Input: one flag byte (bit 0: job_id, bit 1: verb, bit 2: reason are
// present), eight bytes of at_unix_ms, then action, asset_id, outcome,
// job_id, verb and reason separated by "\n--next-value--\n".
//
// Besides not crashing: the line is printable ASCII ending in its only line
// feed, with the fields in order, and each value unescapes to the first 512
// characters of what was given (every byte that is not well-formed UTF-8
// read as U+FFFD).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/action_log_line.h"
#include "support/fuzz_input.h"

namespace {

using quenlow::fuzzing::Require;
using quenlow::fuzzing::SplitParts;

constexpr std::string_view kSeparator = "\n--next-value--\n";

void AppendUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t SequenceLength(std::string_view text, char32_t& c) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto tail = [&](std::size_t i) { return i < text.size() && (b(i) & 0xC0) == 0x80; };
  if (b(0) < 0x80) return c = b(0), 1;
  if (b(0) >= 0xC2 && b(0) <= 0xDF && tail(1)) return c = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2;
  if (b(0) >= 0xE0 && b(0) <= 0xEF && tail(1) && tail(2)) {
    c = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    return c >= 0x800 && (c < 0xD800 || c > 0xDFFF) ? 3 : 0;
  }
  if (b(0) >= 0xF0 && b(0) <= 0xF4 && tail(1) && tail(2) && tail(3)) {
    c = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    return c >= 0x10000 && c <= 0x10FFFF ? 4 : 0;
  }
  return 0;
}

// What the log promises to keep of `value`, as UTF-8.
std::string Kept(std::string_view value) {
  std::string out;
  for (std::size_t chars = 0; !value.empty() && chars < quenlow::kActionLogValueChars; ++chars) {
    char32_t c = 0;
    std::size_t n = SequenceLength(value, c);
    if (n == 0) c = 0xFFFD, n = 1;
    AppendUtf8(c, out);
    value.remove_prefix(n);
  }
  return out;
}

// Reverses the escaping of one field's value; nullopt on a malformed escape.
std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case 't':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '"':
      case '\'':
      case '\\':
        out.push_back(text[i]);
        break;
      case 'u': {
        const std::size_t close = text.find('}', i);
        if (i + 1 >= text.size() || text[i + 1] != '{' || close == std::string_view::npos) {
          return std::nullopt;
        }
        const std::string hex(text.substr(i + 2, close - i - 2));
        if (hex.empty() || hex.size() > 6) return std::nullopt;
        AppendUtf8(static_cast<char32_t>(std::stoul(hex, nullptr, 16)), out);
        i = close;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  quenlow::ActionLogEntry entry;
  std::memcpy(&entry.at_unix_ms, data + 1, sizeof(entry.at_unix_ms));
  const std::vector<std::string_view> parts =
      SplitParts(std::string_view(reinterpret_cast<const char*>(data) + 9, size - 9), kSeparator);
  auto part = [&](std::size_t i) { return std::string(i < parts.size() ? parts[i] : ""); };
  entry.action = part(0);
  entry.asset_id = part(1);
  entry.outcome = part(2);
  if (data[0] & 1) entry.job_id = part(3);
  if (data[0] & 2) entry.verb = part(4);
  if (data[0] & 4) entry.reason = part(5);

  const std::string line = quenlow::FormatActionLogLine(entry);
  Require(line.ends_with('\n'));
  for (std::size_t i = 0; i + 1 < line.size(); ++i) Require(line[i] >= 0x20 && line[i] <= 0x7E);

  // The fields in order; a value never holds a field's start (a space
  // follows only between fields when no value holds one, so the split is
  // made at the known names from the left).
  const std::string_view names[] = {
      "at_unix_ms=", " action=", " asset_id=", " job_id=", " verb=", " outcome=", " reason="};
  const std::optional<std::string> values[] = {std::to_string(entry.at_unix_ms),
                                               entry.action,
                                               entry.asset_id,
                                               entry.job_id.value_or("-"),
                                               entry.verb.value_or("-"),
                                               entry.outcome,
                                               entry.reason.value_or("-")};
  std::string_view rest(line.data(), line.size() - 1);
  for (std::size_t i = 0; i < 7; ++i) {
    Require(rest.starts_with(names[i]));
    rest.remove_prefix(names[i].size());
    // The escaped value is exactly as long as the escaped form of the kept text.
    std::string escaped;
    quenlow::AppendActionLogValue(*values[i], escaped);
    Require(rest.starts_with(escaped));
    rest.remove_prefix(escaped.size());
    auto unescaped = Unescape(escaped);
    Require(unescaped.has_value() && *unescaped == Kept(*values[i]));
  }
  Require(rest.empty());
  return 0;
}
