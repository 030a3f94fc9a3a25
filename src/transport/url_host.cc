/*
 * Turns the host text of a URL into its canonical form. Brackets lead to the IPv6 parser, an
 * opaque host is only checked and percent-encoded, and other input is decoded, mapped to an ASCII
 * domain, checked for forbidden characters and read as IPv4 if its last label looks like a number.
 * Addresses are parsed to numbers and printed again, so different spellings come out as the same
 * text. The order on the domain route matters, because decoding and mapping can produce characters
 * that the later checks must see.
 */
#include "transport/url_host.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/ascii.h"
#include "base/utf8.h"
#include "platform/idna.h"

namespace quenlow {
namespace {

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiHexDigit(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Expects a character that passed IsAsciiHexDigit; others give a meaningless value.
int HexValue(char c) {
  if (IsAsciiDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool IsForbiddenHostCodePoint(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Adds '%' to the host set because a domain is already decoded when it is tested, whereas an
// opaque host may keep its escapes.
bool IsForbiddenDomainCodePoint(unsigned char c) {
  return IsForbiddenHostCodePoint(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// ---- IPv6 ----

using Ipv6Address = std::array<std::uint16_t, 8>;

// Parses the text between the brackets. Pieces are stored from the left; `compress` holds the
// index after "::", which itself counts as one piece, and the pieces read after it are moved to
// the end once their number is known.
Result<Ipv6Address> ParseIpv6(std::string_view input) {
  Ipv6Address address{};
  int piece_index = 0;
  std::optional<int> compress;
  std::size_t pointer = 0;
  auto at = [&](std::size_t i) -> int {
    return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
  };
  const Error invalid = Err("invalid IPv6 address");

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return invalid;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != -1) {
    if (piece_index == 8) return invalid;
    if (at(pointer) == ':') {
      // With a second "::" the number of zeros in each could not be determined.
      if (compress) return invalid;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    std::uint32_t value = 0;
    int length = 0;
    while (length < 4 && at(pointer) != -1 && IsAsciiHexDigit(static_cast<char>(at(pointer)))) {
      value = value * 0x10 + HexValue(static_cast<char>(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return invalid;
      // The digits read as hex were really the first decimal number of an IPv4 tail, so they are
      // read again. The tail fills two pieces and therefore cannot start after index 6.
      pointer -= length;
      if (piece_index > 6) return invalid;
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        std::optional<std::uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return invalid;
          }
        }
        if (at(pointer) == -1 || !IsAsciiDigit(static_cast<char>(at(pointer)))) return invalid;
        while (at(pointer) != -1 && IsAsciiDigit(static_cast<char>(at(pointer)))) {
          std::uint32_t number = static_cast<std::uint32_t>(at(pointer) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            // A leading zero is refused here: "0" is valid, "01" is not.
            return invalid;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return invalid;
          ++pointer;
        }
        // Two decimal numbers share a piece, high byte first: 192 and 168 give 192 * 256 + 168 =
        // 0xC0A8.
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return invalid;
      break;
    } else if (at(pointer) == ':') {
      ++pointer;
      // A single colon at the end is invalid. In "1::" the second colon is still there, and the
      // next pass takes it as the compression.
      if (at(pointer) == -1) return invalid;
    } else if (at(pointer) != -1) {
      return invalid;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Swaps the pieces after "::" with the zeros at the end, last one first. "1::2:3" leaves 1, 0,
    // 2, 3 with `compress` at 2 and two swaps, which puts 3 at index 7 and 2 at index 6.
    int swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return invalid;
  }
  return address;
}

std::string SerializeIpv6(const Ipv6Address& address) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_length = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  bool ignore_zero = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      // The piece before has already written one colon, so a second completes the "::"; at the
      // start both are needed. 1, 0, 0, 0, 0, 0, 2, 3 prints as "1::2:3".
      out += (i == 0) ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    std::uint16_t piece = address[i];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int digit = (piece >> shift) & 0xF;
      // Drops leading zeros but writes the last digit regardless, so a zero piece prints as "0".
      if (digit != 0 || started || shift == 0) {
        out.push_back(kHex[digit]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

// ---- IPv4 ----

// Parses one IPv4 part in decimal, octal (leading 0) or hexadecimal (0x).
// Values beyond 2^32 saturate there; the caller only compares them.
std::optional<std::uint64_t> ParseIpv4Number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // A bare "0x" counts as zero. A lone "0" keeps its digit, since the octal branch needs two
  // characters.
  if (input.empty()) return 0;
  // The cap is above 2^32, the largest limit ParseIpv4 compares with, and 2^33 * 16 + 15 still
  // fits in 64 bits, so a long number cannot wrap round to a small one.
  constexpr std::uint64_t kCap = std::uint64_t{1} << 33;
  std::uint64_t value = 0;
  for (char c : input) {
    int digit;
    if (radix == 16 && IsAsciiHexDigit(c)) {
      digit = HexValue(c);
    } else if (radix == 10 && IsAsciiDigit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > kCap) value = kCap;
  }
  return value;
}

// Returns at least one part, so back() is valid even for empty input; "a." gives "a" and "". The
// views point into the text of `input`, which must outlive them.
std::vector<std::string_view> SplitOnDots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a domain has to be an IPv4 address, ignoring one final dot. A last label of
// digits counts even if it is no valid number, so "a.09" goes to ParseIpv4 and is refused there
// instead of passing as a name.
bool EndsInANumber(std::string_view input) {
  std::vector<std::string_view> parts = SplitOnDots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && IsAsciiDigit(c);
    if (all_digits) return true;
  }
  return ParseIpv4Number(last).has_value();
}

Result<std::string> ParseIpv4(std::string_view input) {
  const Error invalid = Err("invalid IPv4 address");
  std::vector<std::string_view> parts = SplitOnDots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return invalid;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = ParseIpv4Number(part);
    if (!number) return invalid;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return invalid;
  }
  // The last number fills the bytes the earlier ones leave: alone it may reach 2^32 - 1, as the
  // fourth only 255.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return invalid;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    ipv4 += numbers[i] << (8 * (3 - i));
  }
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((ipv4 >> shift) & 0xFF);
    if (shift != 0) out.push_back('.');
  }
  return out;
}

// ---- opaque host ----

std::string PercentEncodeC0(std::string_view input) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : input) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x1F || c > 0x7E) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Neither decodes nor changes case, so "A" and "%41" remain different hosts. Empty input gives an
// empty host.
Result<std::string> ParseOpaqueHost(std::string_view input) {
  for (char c : input) {
    if (IsForbiddenHostCodePoint(static_cast<unsigned char>(c))) {
      return Err("invalid host character");
    }
  }
  return PercentEncodeC0(input);
}

}  // namespace

std::string PercentDecode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // A '%' without two hex digits after it is copied as it is: "%41%4" gives "A%4".
    if (input[i] == '%' && i + 2 < input.size() && IsAsciiHexDigit(input[i + 1]) &&
        IsAsciiHexDigit(input[i + 2])) {
      out.push_back(static_cast<char>(HexValue(input[i + 1]) * 16 + HexValue(input[i + 2])));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

Result<std::string> DomainToAscii(std::string_view domain) {
  // Plain ASCII without punycode labels maps to its lower-case form; this is
  // exactly what UTS #46 gives for it with these options.
  bool plain_ascii = true;
  for (char c : domain) plain_ascii = plain_ascii && static_cast<unsigned char>(c) < 0x80;
  if (plain_ascii) {
    std::string lowered;
    for (char c : domain) lowered.push_back(AsciiLower(c));
    bool punycode = false;
    // Punycode labels need the full mapping, so they leave this short route. Searching the
    // lower-case copy finds "XN--" as well.
    for (std::string_view label : SplitOnDots(lowered)) {
      punycode = punycode || label.starts_with("xn--");
    }
    if (!punycode) {
      if (lowered.empty()) return Err("empty host");
      return lowered;
    }
  }
  // Decoded escapes such as "%FF" can break the UTF-8 even when the URL text itself was valid.
  if (!IsValidUtf8(domain)) return Err(std::string(kInvalidDomainNameMessage));
  ASSIGN_OR_RETURN(std::string ascii, DomainNameToAscii(domain));
  if (ascii.empty()) return Err("empty host");
  return ascii;
}

Result<std::string> ParseUrlHost(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return Err("invalid IPv6 address");
    ASSIGN_OR_RETURN(Ipv6Address address, ParseIpv6(input.substr(1, input.size() - 2)));
    return "[" + SerializeIpv6(address) + "]";
  }
  if (opaque) return ParseOpaqueHost(input);
  if (input.empty()) return Err("empty host");
  // Decodes once only: "%2541" becomes "%41", and the remaining '%' is refused below.
  std::string domain = PercentDecode(input);
  ASSIGN_OR_RETURN(std::string ascii, DomainToAscii(domain));
  // Tested on the mapped name because decoding can bring in delimiters: "a%2Fb" becomes "a/b",
  // which would change the structure of the URL when printed.
  for (char c : ascii) {
    if (IsForbiddenDomainCodePoint(static_cast<unsigned char>(c))) {
      return Err("invalid domain character");
    }
  }
  if (EndsInANumber(ascii)) return ParseIpv4(ascii);
  return ascii;
}

}  // namespace quenlow
