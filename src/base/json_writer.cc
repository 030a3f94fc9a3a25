/*
 * Builds compact JSON text in a wiping buffer, one call per token. Value calls pass through
 * BeforeValue, which settles the comma from a stack holding one flag per open container and a flag
 * that a member name was just written. Strings go through AppendJsonEscaped. Output continues
 * after a problem: the first one is only recorded, and surfaces when CheckReadable or TakeReadable
 * is called. Begin and End calls must pair up, since closing pops the stack unchecked.
 */
#include "base/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/json_limits.h"
#include "base/utf8.h"

namespace quenlow {

namespace {

// Whether any of the eight bytes at `p` is below 0x20, '"', '\\' or not
// ASCII.
bool WordNeedsALook(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  std::uint64_t word;
  std::memcpy(&word, p, sizeof(word));
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  // Subtracting 0x20 sets the top bit of a smaller byte: 0x1f gives 0xff, while 'a' (0x61) gives
  // 0x41. A borrow can wrongly flag a higher byte, but only when a lower byte is a true hit, so
  // the yes-or-no answer stays exact.
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
  // XOR turns a matching byte into zero, which reduces the quote and backslash tests to has_zero.
  return (below_space | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\')) |
          (word & kHighs)) != 0;
}

}  // namespace

bool AppendJsonEscaped(std::string_view text, SecretString& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Bytes that need an escape: control characters, '"' and '\\'.
  static constexpr auto kNeedsEscape = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = true;
    table['"'] = table['\\'] = true;
    return table;
  }();
  bool well_formed = true;
  std::size_t run_start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Skip eight plain ASCII bytes at a time: state text is mostly long runs
    // of characters that need no escape.
    while (i + 8 <= text.size() && !WordNeedsALook(text.data() + i)) i += 8;
    // The skip can land exactly on the end, as with eight plain bytes, where text[i] would be out
    // of range.
    if (i >= text.size()) break;
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = Utf8SequenceLength(text, i);
      if (length == 0) well_formed = false;
      // A malformed byte advances by one so the loop always progresses; it stays in the pending
      // run and is copied unchanged.
      i += std::max<std::size_t>(length, 1);
      continue;
    }
    if (!kNeedsEscape[c]) {
      ++i;
      continue;
    }
    // Flushes the unescaped run, then restarts it after this byte. For a"b, this appends a, then
    // the escape, and the final append adds b.
    out.append(text.substr(run_start, i - run_start));
    run_start = ++i;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(std::string_view(escape, sizeof(escape)));
      }
    }
  }
  out.append(text.substr(run_start));
  return well_formed;
}

void JsonWriter::Refuse(std::string problem) {
  if (!unreadable_) unreadable_ = std::move(problem);
}

Status JsonWriter::CheckReadable() const {
  if (unreadable_) return Err(*unreadable_);
  return Ok();
}

Result<SecretString> JsonWriter::TakeReadable() {
  RETURN_IF_ERROR(CheckReadable());
  return Take();
}

void JsonWriter::BeforeValue() {
  // A value after its name takes no comma, because Key already placed one for the whole member.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_element_.empty()) {
    if (has_element_.back()) out_.push_back(',');
    has_element_.back() = 1;
  }
}

void JsonWriter::Open(char bracket) {
  // Must precede the push, so that the comma and the mark go to the parent container.
  BeforeValue();
  out_.push_back(bracket);
  has_element_.push_back(0);
  if (has_element_.size() > max_depth_) {
    max_depth_ = has_element_.size();
    // The maximum grows by one at a time, so this equality holds once, at level 513.
    if (max_depth_ == kMaxJsonDepth + 1) {
      Refuse("nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    }
  }
}

void JsonWriter::BeginObject() { Open('{'); }

void JsonWriter::EndObject() {
  out_.push_back('}');
  has_element_.pop_back();
}

void JsonWriter::BeginArray() { Open('['); }

void JsonWriter::EndArray() {
  out_.push_back(']');
  has_element_.pop_back();
}

void JsonWriter::AppendString(std::string_view text) {
  out_.push_back('"');
  if (!AppendJsonEscaped(text, out_)) Refuse("a string is not valid UTF-8");
  out_.push_back('"');
}

void JsonWriter::Key(std::string_view name) {
  BeforeValue();
  AppendString(name);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::String(std::string_view text) {
  BeforeValue();
  AppendString(text);
}

void JsonWriter::Int(std::int64_t value) {
  BeforeValue();
  // The longest 64-bit values take 20 characters, so the conversion always fits.
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof(buffer), value).ptr;
  Append(std::string_view(buffer, end - buffer));
}

void JsonWriter::Uint(std::uint64_t value) {
  BeforeValue();
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof(buffer), value).ptr;
  Append(std::string_view(buffer, end - buffer));
}

void JsonWriter::Double(double value) {
  BeforeValue();
  if (!std::isfinite(value)) {
    Append("null");
    return;
  }
  // to_chars without a precision gives the shortest text that round-trips;
  // it writes a whole number as bare digits ("-0", "27670116110564327424"),
  // which a reader takes for an integer.
  char buffer[40];
  // Two bytes are held back for ".0": 50 becomes 50.0, while 100000 comes out as 1e+05 and is left
  // alone.
  char* end = std::to_chars(buffer, buffer + sizeof(buffer) - 2, value).ptr;
  if (std::none_of(buffer, end, [](char c) { return c == '.' || c == 'e'; })) {
    *end++ = '.';
    *end++ = '0';
  }
  Append(std::string_view(buffer, end - buffer));
}

void JsonWriter::FiniteDouble(double value) {
  if (!std::isfinite(value)) Refuse("a number that must be finite is not");
  // Still writes null after refusing, so the member keeps a value.
  Double(value);
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  Append(value ? "true" : "false");
}

void JsonWriter::Null() {
  BeforeValue();
  Append("null");
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  Append(json);
}

}  // namespace quenlow
