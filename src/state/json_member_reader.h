#pragma once

// Typed access to the members of one object of a decoded state document.
// Unknown members are simply never asked for; strings and nested values are
// moved out of the document rather than copied. Error texts name the place
// in the document ("pending_events[2].kind: expected a string").

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace quenlow {

class JsonMemberReader {
 public:
  // Fails when `value` is not an object. `where` names it in error texts.
  static Result<JsonMemberReader> Open(nlohmann::json& value, std::string where);

  // nullptr when the member is missing.
  nlohmann::json* Find(std::string_view key);
  Result<nlohmann::json*> Required(std::string_view key);

  Result<std::string> TakeString(std::string_view key);
  // Missing member -> nullopt; null is a wrong type.
  Result<std::optional<std::string>> TakeOptionalString(std::string_view key);
  // Missing member or null -> nullopt.
  Result<std::optional<std::string>> TakeNullableString(std::string_view key);
  // Copies into wiping memory and wipes the document's copy.
  Result<SecretString> TakeSecretString(std::string_view key);
  // Any JSON value, moved out.
  Result<nlohmann::json> TakeValue(std::string_view key);

  // An integer within 0..max.
  Result<std::uint64_t> Unsigned(std::string_view key, std::uint64_t max);
  // An integer within the signed 64-bit range.
  Result<std::int64_t> Signed(std::string_view key);
  Result<bool> Bool(std::string_view key);
  // Missing member -> `fallback`.
  Result<bool> OptionalBool(std::string_view key, bool fallback);

  // "where.key: problem".
  Error Problem(std::string_view key, std::string_view problem) const;
  // "where.key" (the place of a member, for nested records).
  std::string PlaceOf(std::string_view key) const;

 private:
  JsonMemberReader(nlohmann::json& object, std::string where)
      : object_(&object), where_(std::move(where)) {}

  nlohmann::json* object_;
  std::string where_;
};

// Readers of single values, shared with the member reader.
Result<std::uint64_t> ReadUnsigned(const nlohmann::json& value, std::uint64_t max,
                                   std::string_view where);
Result<std::int64_t> ReadSigned(const nlohmann::json& value, std::string_view where);

}  // namespace quenlow
