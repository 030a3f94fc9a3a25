#pragma once

// Typed access to the members of one object of a parsed JSON document (state
// documents, control-plane replies, the stored recognizer). Unknown members
// are simply never asked for; strings and nested values are moved out of the
// document rather than copied, so a reader needs the document by value or by
// mutable reference.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"

namespace quenlow {

// How a reader words its errors. Each family of documents keeps the texts its
// users already know; all of them name the place, then the problem.
enum class JsonMemberWording {
  // "where.key: missing member", "where.key: expected a string" (state).
  kPlace,
  // "missing field `key`", "invalid type for `key`: expected a string"
  // (control-plane replies; `where` only names the record in "expected
  // <where> to be a JSON object").
  kField,
  // "where: missing member key", "where: key must be a string"; without
  // "where: " when `where` is empty (the recognizer, whose callers prefix
  // the place).
  kSentence,
};

class JsonMemberReader {
 public:
  // Fails when `value` is not an object. `where` names it in error texts.
  static Result<JsonMemberReader> Open(nlohmann::json& value, std::string where,
                                       JsonMemberWording wording = JsonMemberWording::kPlace);

  // nullptr when the member is missing.
  nlohmann::json* Find(std::string_view key);
  Result<nlohmann::json*> Required(std::string_view key);
  // A required member that must be an object / an array.
  Result<nlohmann::json*> RequiredObject(std::string_view key);
  Result<nlohmann::json*> RequiredArray(std::string_view key);

  Result<std::string> TakeString(std::string_view key);
  // Missing member -> nullopt; null is a wrong type.
  Result<std::optional<std::string>> TakeOptionalString(std::string_view key);
  // Missing member or null -> nullopt.
  Result<std::optional<std::string>> TakeNullableString(std::string_view key);
  // Copies into wiping memory and wipes the document's copy.
  Result<SecretString> TakeSecretString(std::string_view key);
  // An array whose elements are all strings.
  Result<std::vector<std::string>> TakeStringArray(std::string_view key);
  // Any JSON value, moved out.
  Result<nlohmann::json> TakeValue(std::string_view key);

  // An integer within 0..max.
  Result<std::uint64_t> Unsigned(std::string_view key, std::uint64_t max);
  // An integer within the signed 64-bit range.
  Result<std::int64_t> Signed(std::string_view key);
  // A number of any kind (integers included) that is finite as a double.
  Result<double> FiniteNumber(std::string_view key);
  Result<bool> Bool(std::string_view key);
  // Missing member -> `fallback`.
  Result<bool> OptionalBool(std::string_view key, bool fallback);

  // "where.key: problem", whatever the wording.
  Error Problem(std::string_view key, std::string_view problem) const;
  // The member holds the wrong kind of value; `expected` describes the right
  // one ("an array of strings"). Worded like the reader's other errors.
  Error Mistyped(std::string_view key, std::string_view expected) const;
  // "where.key" (the place of a member, for nested records).
  std::string PlaceOf(std::string_view key) const;

 private:
  JsonMemberReader(nlohmann::json& object, std::string where, JsonMemberWording wording)
      : object_(&object), where_(std::move(where)), wording_(wording) {}

  Error Missing(std::string_view key) const;
  // A member that is not an integer (`integer` false) or one beyond 0..max.
  Error NotUnsigned(std::string_view key, std::uint64_t max, bool integer) const;

  nlohmann::json* object_;
  std::string where_;
  JsonMemberWording wording_;
};

// Readers of single values, in the place wording. Integers are judged by
// value: a non-negative integer held as a signed number (only possible in a
// value built in code; the strict reader stores those as unsigned) counts as
// unsigned.
Result<std::uint64_t> ReadUnsigned(const nlohmann::json& value, std::uint64_t max,
                                   std::string_view where);
Result<std::int64_t> ReadSigned(const nlohmann::json& value, std::string_view where);

}  // namespace quenlow
