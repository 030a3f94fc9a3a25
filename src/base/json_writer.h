#pragma once

// A compact JSON writer for records with a declared member order (the state
// file and its nested records, wire envelopes). The caller emits members in
// order; the writer places commas and colons, escapes strings and formats
// numbers. Output goes to a secret buffer because state text holds secrets.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/secret.h"

namespace quenlow {

class JsonWriter {
 public:
  JsonWriter() = default;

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
  // Shortest decimal form that reads back to the same value; a value that is
  // not finite is written as null.
  void Double(double value);
  void Bool(bool value);
  void Null();
  // Copies already-encoded JSON text as one value.
  void Raw(std::string_view json);

  const SecretString& text() const { return out_; }
  SecretString Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Append(std::string_view text) { out_.append(text); }

  SecretString out_;
  // One entry per open container: true once it holds an element.
  std::vector<char> has_element_;
  bool after_key_ = false;
};

// Appends the escaped form of `text` (without quotes) to `out`.
void AppendJsonEscaped(std::string_view text, SecretString& out);

}  // namespace quenlow
