/*
 * Converts bytes to hexadecimal text and fixed-length text back to bytes. Both encoders share
 * AppendHex and reserve the full size first; the decoders settle the length before they look at a
 * single digit.
 */
#include "trust/hex.h"

namespace quenlow {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Characters of a UTF-8 text: every byte that does not continue a sequence.
std::size_t CharacterCount(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx; a two-byte letter such as C3 A9 therefore counts
  // once.
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

template <typename Out>
void AppendHex(std::span<const std::uint8_t> bytes, Out& out) {
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
}

}  // namespace

std::string HexEncode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  AppendHex(bytes, out);
  return out;
}

SecretString HexEncodeSecret(std::span<const std::uint8_t> bytes) {
  SecretString out;
  out.reserve(bytes.size() * 2);
  AppendHex(bytes, out);
  return out;
}

// Bytes are stored pair by pair, so after an invalid digit `out` already holds the pairs before
// it; callers must not use it on error.
Status HexDecodeFixedInto(std::string_view text, std::span<std::uint8_t> out) {
  const std::size_t digits = out.size() * 2;
  if (CharacterCount(text) != digits) {
    return Err("expected " + std::to_string(digits) + " hexadecimal characters");
  }
  // The right number of characters, but some of them are not ASCII.
  if (text.size() != digits) return Err("invalid hexadecimal character");
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = DigitValue(text[2 * i]);
    const int low = DigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) return Err("invalid hexadecimal character");
    // "af" gives 10 and 15, hence 10 << 4 | 15 = 175.
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return Ok();
}

Result<std::vector<std::uint8_t>> HexDecodeFixed(std::string_view text, std::size_t digits) {
  // Sized up front because HexDecodeFixedInto takes the expected length from the buffer.
  std::vector<std::uint8_t> bytes(digits / 2);
  RETURN_IF_ERROR(HexDecodeFixedInto(text, bytes));
  return bytes;
}

}  // namespace quenlow
