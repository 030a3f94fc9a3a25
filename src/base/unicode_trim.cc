#include "base/unicode_trim.h"

#include <cstdint>

namespace quenlow {
namespace {

bool IsWhiteSpace(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

int SequenceLength(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  return 4;
}

std::uint32_t Decode(std::string_view s, std::size_t pos, int length) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[pos + i]); };
  if (length == 1) return byte(0);
  std::uint32_t cp = byte(0) & (0xFF >> (length + 1));
  for (int i = 1; i < length; ++i) cp = (cp << 6) | (byte(i) & 0x3F);
  return cp;
}

}  // namespace

std::string_view TrimUnicodeWhiteSpace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    int length = SequenceLength(static_cast<std::uint8_t>(text[begin]));
    if (begin + length > text.size() || !IsWhiteSpace(Decode(text, begin, length))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the lead byte of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
    if (!IsWhiteSpace(Decode(text, start, static_cast<int>(end - start)))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace quenlow
