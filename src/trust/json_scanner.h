#pragma once

// The tokens of JSON text (RFC 8259) for the strict reader. String content is
// never copied into memory that is not wiped: a string without escapes is
// handed out as a view of the text, one with escapes is decoded into the
// caller's SecretString. A failed scan leaves nlohmann's lexer wording
// ("invalid string: ill-formed UTF-8 byte") and the offset just past the byte
// at which the fault was seen, as nlohmann counts it (the end of the text
// counts as one more byte), so messages read as they always did.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/secret.h"

namespace quenlow::trust_internal {

// A number token: its text and, for an integer, its kind and value.
struct JsonNumberToken {
  enum class Kind : std::uint8_t {
    kUnsigned,     // a non-negative integer that fits 64 bits ("-0" too)
    kNegative,     // a negative integer that fits 64 bits
    kWideInteger,  // an integer beyond 64 bits
    kFloat,        // a fraction or an exponent
  };
  Kind kind = Kind::kUnsigned;
  std::string_view text;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
};

// Converts a float token (or a wide integer) to the nearest double. Returns
// false when it lies beyond the float range; a value too small for a double
// reads as zero of its sign, as strtod gives it.
bool JsonNumberToDouble(std::string_view text, double& value);

class JsonScanner {
 public:
  static constexpr int kEnd = -1;

  explicit JsonScanner(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  std::size_t offset() const { return pos_; }
  void MoveTo(std::size_t offset) { pos_ = offset; }

  // Skips a UTF-8 byte order mark at the very start; fails on a broken one.
  bool SkipByteOrderMark();
  // Skips white space; returns the next byte (0..255) or kEnd.
  int Peek() {
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return c;
      ++pos_;
    }
    return kEnd;
  }
  void Advance() { ++pos_; }

  // At a '"': reads the string. With `decoded` set it receives the content,
  // a view of the text or of `scratch`; without it the string is only
  // checked.
  bool String(std::string_view* decoded, SecretString& scratch);
  // At '-' or a digit.
  bool Number(JsonNumberToken& token);
  // At the first letter of `word` ("true", "false" or "null").
  bool Literal(std::string_view word);

  // Scans whatever token comes next (after white space) and names it as
  // nlohmann does ("']'", "string literal", "end of input"), for a message
  // about an unexpected token; `end` is where it stops. False when the token
  // is itself broken: then error() tells why.
  bool DescribeToken(std::string_view& name, std::size_t& end);

  std::string_view error() const { return error_; }
  std::size_t error_offset() const { return error_offset_; }

 private:
  bool Fail(std::string_view message, std::size_t offset) {
    error_ = message;
    error_offset_ = offset;
    return false;
  }
  // The offset just past byte `at`: the fault's position.
  std::size_t Past(std::size_t at) const { return (at < text_.size() ? at : text_.size()) + 1; }
  bool Escape(SecretString* out);
  bool HexQuad(std::uint32_t& value);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::string_view error_;
  std::size_t error_offset_ = 0;
};

}  // namespace quenlow::trust_internal
