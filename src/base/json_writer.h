#pragma once

// A compact JSON writer for records with a declared member order (the state
// file and its nested records, wire envelopes). The caller emits members in
// order; the writer places commas and colons, escapes strings and formats
// numbers. Output goes to a secret buffer because state text holds secrets.
//
// The writer also notes whatever would make the strict reader refuse its
// text (nesting deeper than kMaxJsonDepth, a string that is not UTF-8, a
// number a record needs that is not finite), so that a caller who must read
// the text back can refuse to keep it instead of finding out later.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/secret.h"

namespace quenlow {

class JsonWriter {
 public:
  JsonWriter() = default;
  // Writes into `buffer`'s storage, so that a caller who keeps one buffer
  // from document to document allocates it once. Whatever it held is wiped
  // first.
  explicit JsonWriter(SecretString buffer) : out_(std::move(buffer)) {
    SecureWipe(out_.data(), out_.size());
    out_.resize(0);
  }

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // A member name inside an object; the value follows with one of the calls below.
  void Key(std::string_view name);

  // `"` and `\` get a backslash; backspace, form feed, line feed, carriage
  // return and tab their short escapes; other characters below 0x20 become
  // \u00xx (lower-case hex); everything else, non-ASCII included, is copied.
  void String(std::string_view text);
  void Int(std::int64_t value);
  void Uint(std::uint64_t value);
  // The shortest decimal form that reads back to the same value, always in
  // a form a reader takes for a float: a whole number gets ".0" (50.0,
  // -0.0, 27670116110564327424.0), so it is neither read as an integer nor
  // refused as one beyond 64 bits. A value that is not finite is written as
  // null.
  void Double(double value);
  // For a member the reader requires to be a number: like Double, but a
  // value that is not finite also makes the text unreadable.
  void FiniteDouble(double value);
  void Bool(bool value);
  void Null();
  // Copies already-encoded JSON text as one value. The writer cannot vouch
  // for it: keep it to text that was itself checked.
  void Raw(std::string_view json);

  const SecretString& text() const { return out_; }
  SecretString Take() { return std::move(out_); }

  // The deepest nesting of arrays and objects written so far (0 for a
  // scalar).
  std::size_t max_depth() const { return max_depth_; }
  // Ok, or why the strict reader would refuse the text: "nesting deeper than
  // 512 levels", "a string is not valid UTF-8" or "a number that must be
  // finite is not". The first problem met is kept.
  Status CheckReadable() const;
  // The text, or CheckReadable's error.
  Result<SecretString> TakeReadable();

 private:
  void BeforeValue();
  void Open(char bracket);
  void Append(std::string_view text) { out_.append(text); }
  void AppendString(std::string_view text);
  void Refuse(std::string problem);

  SecretString out_;
  // One entry per open container: true once it holds an element.
  std::vector<char> has_element_;
  bool after_key_ = false;
  std::size_t max_depth_ = 0;
  std::optional<std::string> unreadable_;
};

// Appends the escaped form of `text` (without quotes) to `out`. Returns
// whether `text` is well-formed UTF-8 (it is copied as it is either way).
bool AppendJsonEscaped(std::string_view text, SecretString& out);

}  // namespace quenlow
