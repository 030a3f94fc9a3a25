#include "base/unicode_trim.h"

#include <cstdint>

#include "base/utf8.h"

namespace quenlow {
namespace {

bool IsWhiteSpace(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The code point of the well-formed sequence of `length` bytes at `pos`.
std::uint32_t Decode(std::string_view s, std::size_t pos, std::size_t length) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[pos + i]); };
  if (length == 1) return byte(0);
  std::uint32_t cp = byte(0) & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) cp = (cp << 6) | (byte(i) & 0x3F);
  return cp;
}

// Whether a well-formed white-space character of exactly `length` bytes
// starts at `pos`.
bool WhiteSpaceAt(std::string_view s, std::size_t pos, std::size_t length) {
  return Utf8SequenceLength(s, pos) == length && IsWhiteSpace(Decode(s, pos, length));
}

}  // namespace

std::string_view TrimUnicodeWhiteSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = Utf8SequenceLength(text, begin);
    if (length == 0 || !IsWhiteSpace(Decode(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The last character starts at most three continuation bytes back.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    if (!WhiteSpaceAt(text, start, end - start)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quenlow
