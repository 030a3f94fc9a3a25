/*
 * Reads JSON tokens from a text by moving one cursor, pos_, forward over strings, numbers and
 * literals. Each token reader starts with the cursor on the token's first byte, validates while it
 * advances and leaves the cursor just after the token; malformed input goes to Fail with a message
 * and a position. String hands escapes to Escape, which relies on HexQuad and AppendUtf8. Number
 * only checks and classifies its token, and JsonNumberToDouble converts number text as a separate
 * step. DescribeToken runs the same readers to name the next token.
 */
#include "trust/json_scanner.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/utf8.h"

namespace quenlow::trust_internal {
namespace {

// nlohmann's text for each control character found raw inside a string.
constexpr std::array<std::string_view, 0x20> kControlCharacterMessages = {
    "invalid string: control character U+0000 (NUL) must be escaped to \\u0000",
    "invalid string: control character U+0001 (SOH) must be escaped to \\u0001",
    "invalid string: control character U+0002 (STX) must be escaped to \\u0002",
    "invalid string: control character U+0003 (ETX) must be escaped to \\u0003",
    "invalid string: control character U+0004 (EOT) must be escaped to \\u0004",
    "invalid string: control character U+0005 (ENQ) must be escaped to \\u0005",
    "invalid string: control character U+0006 (ACK) must be escaped to \\u0006",
    "invalid string: control character U+0007 (BEL) must be escaped to \\u0007",
    "invalid string: control character U+0008 (BS) must be escaped to \\u0008 or \\b",
    "invalid string: control character U+0009 (HT) must be escaped to \\u0009 or \\t",
    "invalid string: control character U+000A (LF) must be escaped to \\u000A or \\n",
    "invalid string: control character U+000B (VT) must be escaped to \\u000B",
    "invalid string: control character U+000C (FF) must be escaped to \\u000C or \\f",
    "invalid string: control character U+000D (CR) must be escaped to \\u000D or \\r",
    "invalid string: control character U+000E (SO) must be escaped to \\u000E",
    "invalid string: control character U+000F (SI) must be escaped to \\u000F",
    "invalid string: control character U+0010 (DLE) must be escaped to \\u0010",
    "invalid string: control character U+0011 (DC1) must be escaped to \\u0011",
    "invalid string: control character U+0012 (DC2) must be escaped to \\u0012",
    "invalid string: control character U+0013 (DC3) must be escaped to \\u0013",
    "invalid string: control character U+0014 (DC4) must be escaped to \\u0014",
    "invalid string: control character U+0015 (NAK) must be escaped to \\u0015",
    "invalid string: control character U+0016 (SYN) must be escaped to \\u0016",
    "invalid string: control character U+0017 (ETB) must be escaped to \\u0017",
    "invalid string: control character U+0018 (CAN) must be escaped to \\u0018",
    "invalid string: control character U+0019 (EM) must be escaped to \\u0019",
    "invalid string: control character U+001A (SUB) must be escaped to \\u001A",
    "invalid string: control character U+001B (ESC) must be escaped to \\u001B",
    "invalid string: control character U+001C (FS) must be escaped to \\u001C",
    "invalid string: control character U+001D (GS) must be escaped to \\u001D",
    "invalid string: control character U+001E (RS) must be escaped to \\u001E",
    "invalid string: control character U+001F (US) must be escaped to \\u001F",
};

constexpr std::string_view kBadHexMessage =
    "invalid string: '\\u' must be followed by 4 hex digits";
constexpr std::string_view kHighSurrogateMessage =
    "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
constexpr std::string_view kLowSurrogateMessage =
    "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF";
constexpr std::string_view kInvalidLiteralMessage = "invalid literal";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether any of the eight bytes at `p` is below 0x20, '"', '\\' or not
// ASCII: the bytes a string scan has to look at one by one.
bool WordNeedsALook(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHighs = 0x8080808080808080ull;
  std::uint64_t word;
  // Copied because `p` may have any alignment.
  std::memcpy(&word, p, sizeof(word));
  // Subtracting 1 from a zero byte borrows and sets its high bit, while ~x drops bytes whose high
  // bit was set before. A borrow may also mark the byte after a real hit, but it cannot start
  // without one, so the answer for the whole word is exact.
  auto has_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  // The same test with 0x20: a line feed gives 0x0A - 0x20 = 0xEA, high bit set, while 'A' gives
  // 0x21. XOR with a repeated character, as used below, turns a match into a zero byte.
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHighs;
  return (below_space | has_zero(word ^ (kOnes * '"')) | has_zero(word ^ (kOnes * '\\')) |
          (word & kHighs)) != 0;
}

// Expects a code point up to 0x10FFFF that is not a surrogate; Escape sees to both. U+20AC takes
// the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::uint32_t code_point, SecretString& out) {
  char bytes[4];
  std::size_t length;
  if (code_point < 0x80) {
    bytes[0] = static_cast<char>(code_point);
    length = 1;
  } else if (code_point < 0x800) {
    bytes[0] = static_cast<char>(0xC0 | (code_point >> 6));
    bytes[1] = static_cast<char>(0x80 | (code_point & 0x3F));
    length = 2;
  } else if (code_point < 0x10000) {
    bytes[0] = static_cast<char>(0xE0 | (code_point >> 12));
    bytes[1] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | (code_point & 0x3F));
    length = 3;
  } else {
    bytes[0] = static_cast<char>(0xF0 | (code_point >> 18));
    bytes[1] = static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
    bytes[2] = static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
    bytes[3] = static_cast<char>(0x80 | (code_point & 0x3F));
    length = 4;
  }
  out.append(std::string_view(bytes, length));
}

// Whether a number token that from_chars found out of range is too large
// (rather than too small): the power of ten of its first significant digit,
// exponent included, is not negative.
bool BeyondFloatRange(std::string_view text) {
  std::size_t i = text[0] == '-' ? 1 : 0;
  // Stays -1 only for a lone integer 0 with no fraction.
  std::int64_t power = -1;
  std::size_t integer_digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++integer_digits;
  // After the loop, i - integer_digits is the index of the first integer digit. JSON permits a
  // leading 0 only as the whole integer part, so any other digit there is significant.
  if (text[i - integer_digits] != '0') {
    power = static_cast<std::int64_t>(integer_digits) - 1;
  } else if (i < text.size() && text[i] == '.') {
    ++i;
    std::int64_t zeros = 0;
    while (i < text.size() && text[i] == '0') ++i, ++zeros;
    power = -(zeros + 1);
  }
  while (i < text.size() && text[i] != 'e' && text[i] != 'E') ++i;
  if (i < text.size()) {
    ++i;
    const bool negative = text[i] == '-';
    if (text[i] == '-' || text[i] == '+') ++i;
    std::int64_t exponent = 0;
    // Saturates: any exponent this large is out of range either way.
    for (; i < text.size(); ++i) {
      exponent = std::min<std::int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
    }
    power += negative ? -exponent : exponent;
  }
  return power >= 0;
}

}  // namespace

// Sets `value` only when it returns true. A number too small for a double becomes zero with its
// sign kept, so "-1e-400" gives -0.0, while one too large, such as "1e400", is refused.
bool JsonNumberToDouble(std::string_view text, double& value) {
  double parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  if (error == std::errc()) {
    value = parsed;
    return true;
  }
  // from_chars reports overflow and underflow with the same code and leaves `parsed` alone, so the
  // text has to tell them apart.
  if (error != std::errc::result_out_of_range || BeyondFloatRange(text)) return false;
  value = text[0] == '-' ? -0.0 : 0.0;
  return true;
}

// No JSON token begins with 0xEF, so that byte commits the text to a full mark: a cut-off or
// different sequence is an error. Any other first byte leaves the cursor in place.
bool JsonScanner::SkipByteOrderMark() {
  if (text_.empty() || static_cast<unsigned char>(text_[0]) != 0xEF) return true;
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  for (std::size_t i = 1; i < kMark.size(); ++i) {
    if (i >= text_.size() || text_[i] != kMark[i]) {
      return Fail("invalid BOM; must be 0xEF 0xBB 0xBF if given", Past(i));
    }
  }
  pos_ = kMark.size();
  return true;
}

// Expects the cursor on the opening quote. With `decoded` null the string is only validated and
// `scratch` is not touched. Otherwise the view points into the text itself when there is no
// escape, and into `scratch` when there is one, where it lasts only until `scratch` changes.
bool JsonScanner::String(std::string_view* decoded, SecretString& scratch) {
  const char* data = text_.data();
  const std::size_t size = text_.size();
  const std::size_t start = ++pos_;
  SecretString* out = decoded != nullptr ? &scratch : nullptr;
  // With an escape seen, the content is built in `scratch`; `run` is where
  // the bytes not copied there yet begin.
  bool escaped = false;
  std::size_t run = start;
  // Each round first skips whole words of plain bytes, as long as eight remain, and then examines
  // a single byte. Near the end of the text the bytes go one by one.
  for (;;) {
    while (pos_ + 8 <= size && !WordNeedsALook(data + pos_)) pos_ += 8;
    // The end of the text counts as one more byte read, hence size + 1; the other readers report
    // it the same way.
    if (pos_ >= size) return Fail("invalid string: missing closing quote", size + 1);
    const auto c = static_cast<unsigned char>(data[pos_]);
    if (c == '"') {
      if (out != nullptr) {
        // For a\nb with an escaped line feed, `scratch` already holds "a" and the line feed, and
        // `run` points at "b", which is added here.
        if (escaped) {
          out->append(std::string_view(data + run, pos_ - run));
          *decoded = out->view();
        } else {
          *decoded = text_.substr(start, pos_ - start);
        }
      }
      ++pos_;
      return true;
    }
    if (c == '\\') {
      if (out != nullptr) {
        // Only the first escape clears what an earlier string left in `scratch`; later ones must
        // keep the part built so far.
        if (!escaped) out->resize(0);
        out->append(std::string_view(data + run, pos_ - run));
      }
      escaped = true;
      ++pos_;
      if (!Escape(out)) return false;
      // The next run begins after the escape, so its raw characters are not copied along with the
      // decoded one.
      run = pos_;
      continue;
    }
    // The quote and the backslash are dealt with above, and c is below 0x20, so it is a valid
    // index into the 32 messages.
    if (c < 0x20) return Fail(kControlCharacterMessages[c], Past(pos_));
    if (c >= 0x80) {
      std::size_t bad = 0;
      // Steps over a whole sequence at once; a length of 0 means ill-formed, with `bad` giving the
      // place to report.
      const std::size_t length = Utf8SequenceLength(text_, pos_, &bad);
      if (length == 0) return Fail("invalid string: ill-formed UTF-8 byte", Past(bad));
      pos_ += length;
      continue;
    }
    ++pos_;
  }
}

// Reads four digits of either case, most significant first: "00e9" gives 0xE9. On a bad digit the
// cursor is already past it, and that is the position reported.
bool JsonScanner::HexQuad(std::uint32_t& value) {
  value = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos_ >= text_.size()) return Fail(kBadHexMessage, text_.size() + 1);
    const char c = text_[pos_++];
    std::uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      return Fail(kBadHexMessage, pos_);
    }
    value = (value << 4) | digit;
  }
  return true;
}

// After a backslash: reads one escape and appends what it stands for to
// `out` (when given).
bool JsonScanner::Escape(SecretString* out) {
  if (pos_ >= text_.size()) {
    return Fail("invalid string: forbidden character after backslash", text_.size() + 1);
  }
  const char c = text_[pos_++];
  char plain;
  switch (c) {
    case '"':
    case '\\':
    case '/':
      plain = c;
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      std::uint32_t code_point;
      if (!HexQuad(code_point)) return false;
      // A high surrogate consumes its partner below, so a low one seen here has nothing before it
      // to pair with.
      if (code_point >= 0xDC00 && code_point <= 0xDFFF) return Fail(kLowSurrogateMessage, pos_);
      if (code_point >= 0xD800 && code_point <= 0xDBFF) {
        for (char expected : {'\\', 'u'}) {
          if (pos_ >= text_.size() || text_[pos_] != expected) {
            return Fail(kHighSurrogateMessage, Past(pos_));
          }
          ++pos_;
        }
        std::uint32_t low;
        if (!HexQuad(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return Fail(kHighSurrogateMessage, pos_);
        // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        code_point = 0x10000 + ((code_point - 0xD800) << 10) + (low - 0xDC00);
      }
      if (out != nullptr) AppendUtf8(code_point, *out);
      return true;
    }
    default:
      return Fail("invalid string: forbidden character after backslash", pos_);
  }
  if (out != nullptr) out->push_back(plain);
  return true;
}

// Expects the cursor on '-' or a digit and reads that byte unchecked. The grammar is checked
// first; then integers are sorted by the type that can hold them. Floats and wide integers carry
// no value, only token.text.
bool JsonScanner::Number(JsonNumberToken& token) {
  const char* data = text_.data();
  const std::size_t size = text_.size();
  const std::size_t start = pos_;
  const bool negative = data[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= size || !IsDigit(data[pos_])) {
    return Fail("invalid number; expected digit after '-'", Past(pos_));
  }
  const std::size_t digits_start = pos_;
  // A leading 0 ends the integer part: "012" yields the token "0" and leaves "12" unread for
  // whoever scans next.
  if (data[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < size && IsDigit(data[pos_])) ++pos_;
  }
  const std::size_t digits_end = pos_;
  bool is_float = false;
  if (pos_ < size && data[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= size || !IsDigit(data[pos_])) {
      return Fail("invalid number; expected digit after '.'", Past(pos_));
    }
    while (pos_ < size && IsDigit(data[pos_])) ++pos_;
  }
  if (pos_ < size && (data[pos_] == 'e' || data[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < size && (data[pos_] == '+' || data[pos_] == '-')) {
      ++pos_;
      if (pos_ >= size || !IsDigit(data[pos_])) {
        return Fail("invalid number; expected digit after exponent sign", Past(pos_));
      }
    } else if (pos_ >= size || !IsDigit(data[pos_])) {
      return Fail("invalid number; expected '+', '-', or digit after exponent", Past(pos_));
    }
    while (pos_ < size && IsDigit(data[pos_])) ++pos_;
  }
  token.text = text_.substr(start, pos_ - start);
  if (is_float) {
    token.kind = JsonNumberToken::Kind::kFloat;
    return true;
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t magnitude = 0;
  for (std::size_t i = digits_start; i < digits_end; ++i) {
    const auto digit = static_cast<std::uint64_t>(data[i] - '0');
    // Tests before multiplying, since the product could wrap. With 1844674407370955161 read so
    // far, a final 5 reaches exactly the 64-bit maximum and passes, while a 6 makes the token a
    // wide integer.
    if (magnitude > (kMax - digit) / 10) {
      token.kind = JsonNumberToken::Kind::kWideInteger;
      return true;
    }
    magnitude = magnitude * 10 + digit;
  }
  constexpr std::uint64_t kNegativeLimit = std::uint64_t{1} << 63;
  // "-0" counts as unsigned zero; its sign survives only in token.text.
  if (!negative || magnitude == 0) {
    token.kind = JsonNumberToken::Kind::kUnsigned;
    token.unsigned_value = magnitude;
  } else if (magnitude <= kNegativeLimit) {
    token.kind = JsonNumberToken::Kind::kNegative;
    // For 2^63 the direct cast and negation would overflow. Subtracting 1 first gives -(2^63 - 1)
    // - 1, the smallest int64.
    token.negative_value = -static_cast<std::int64_t>(magnitude - 1) - 1;
  } else {
    token.kind = JsonNumberToken::Kind::kWideInteger;
  }
  return true;
}

// Starts at index 1 because the caller chose `word` by its first letter. What follows the word is
// not examined, so "nullx" passes and leaves the "x". The cursor moves only on success.
bool JsonScanner::Literal(std::string_view word) {
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (pos_ + i >= text_.size()) return Fail(kInvalidLiteralMessage, text_.size() + 1);
    if (text_[pos_ + i] != word[i]) return Fail(kInvalidLiteralMessage, pos_ + i + 1);
  }
  pos_ += word.size();
  return true;
}

// Consumes the token it names, and a malformed string, number or literal fails with its own error
// instead of getting a name. `end` counts the bytes up to and including the token; at the end of
// input it is one past the text and the cursor stays put.
bool JsonScanner::DescribeToken(std::string_view& name, std::size_t& end) {
  const int c = Peek();
  switch (c) {
    case kEnd:
      name = "end of input";
      end = text_.size() + 1;
      return true;
    case '\0':  // nlohmann takes a NUL byte for the end of the input
      name = "end of input";
      end = pos_ + 1;
      return true;
    case '[':
      name = "'['";
      break;
    case '{':
      name = "'{'";
      break;
    case ']':
      name = "']'";
      break;
    case '}':
      name = "'}'";
      break;
    case ':':
      name = "':'";
      break;
    case ',':
      name = "','";
      break;
    case '"': {
      // Only there to satisfy the signature: with a null `decoded`, String writes nothing to it.
      SecretString unused;
      if (!String(nullptr, unused)) return false;
      name = "string literal";
      end = pos_;
      return true;
    }
    case 't':
    case 'f':
    case 'n': {
      const std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
      if (!Literal(word)) return false;
      name = c == 't' ? "true literal" : c == 'f' ? "false literal" : "null literal";
      end = pos_;
      return true;
    }
    default: {
      // Bytes that cannot begin any token, including non-ASCII ones, fall through to the invalid
      // literal error.
      if (c == '-' || IsDigit(static_cast<char>(c))) {
        JsonNumberToken token;
        if (!Number(token)) return false;
        name = "number literal";
        end = pos_;
        return true;
      }
      return Fail(kInvalidLiteralMessage, pos_ + 1);
    }
  }
  // Shared by the six punctuation cases, which are one byte long: a bracket at index 4 gives end
  // 5.
  end = ++pos_;
  return true;
}

}  // namespace quenlow::trust_internal
