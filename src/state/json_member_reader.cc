/*
 * Reads typed members out of a parsed JSON object and names the member's place in each error. Open
 * ties a reader to an object it does not own, so the document must outlive the reader. Find looks
 * a member up, and Required turns its absence into an error for the typed readers. The Take
 * methods move or wipe the content, so a member should be taken once, whereas numbers and booleans
 * are copied and leave the document unchanged.
 */
#include "state/json_member_reader.h"

#include <limits>

namespace quenlow {
namespace {

using Json = nlohmann::json;

Error At(std::string_view where, std::string_view problem) {
  std::string text;
  text.reserve(where.size() + 2 + problem.size());
  text.append(where).append(": ").append(problem);
  return Err(std::move(text));
}

}  // namespace

Result<std::uint64_t> ReadUnsigned(const Json& value, std::uint64_t max, std::string_view where) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    if (number > max) return At(where, "integer out of range");
    return number;
  }
  // The JSON library's parser stores non-negative integers as unsigned, so one that is merely an
  // integer is negative: -1 is out of range, while 1.5 is not an integer at all.
  if (value.is_number_integer()) return At(where, "integer out of range");
  return At(where, "expected an integer");
}

Result<std::int64_t> ReadSigned(const Json& value, std::string_view where) {
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    // Checked before the cast: 9223372036854775808, one above the signed maximum, is refused
    // instead of turning negative.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return At(where, "integer out of range");
    }
    return static_cast<std::int64_t>(number);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return At(where, "expected an integer");
}

Result<JsonMemberReader> JsonMemberReader::Open(Json& value, std::string where) {
  if (!value.is_object()) return At(where, "expected an object");
  return JsonMemberReader(value, std::move(where));
}

std::string JsonMemberReader::PlaceOf(std::string_view key) const {
  std::string place;
  place.reserve(where_.size() + 1 + key.size());
  // An empty `where_` stands for the top level and gets no dot: the key `b` inside `a` gives a.b,
  // at the top just b.
  if (!where_.empty()) place.append(where_).push_back('.');
  place.append(key);
  return place;
}

Error JsonMemberReader::Problem(std::string_view key, std::string_view problem) const {
  return At(PlaceOf(key), problem);
}

Json* JsonMemberReader::Find(std::string_view key) {
  // The pointer leads into the object itself, so it is valid only as long as the member stays
  // there, and changes made through it change the document.
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

Result<Json*> JsonMemberReader::Required(std::string_view key) {
  Json* member = Find(key);
  if (member == nullptr) return Problem(key, "missing member");
  return member;
}

Result<std::string> JsonMemberReader::TakeString(std::string_view key) {
  ASSIGN_OR_RETURN(Json * member, Required(key));
  if (!member->is_string()) return Problem(key, "expected a string");
  // The member stays in the object as a string with unspecified content, so a later Find still
  // reports it as present.
  return std::move(member->get_ref<std::string&>());
}

Result<std::optional<std::string>> JsonMemberReader::TakeOptionalString(std::string_view key) {
  // Only a missing member counts as absent here. A null goes on to TakeString and is refused,
  // unlike in TakeNullableString.
  if (Find(key) == nullptr) return std::optional<std::string>();
  ASSIGN_OR_RETURN(std::string text, TakeString(key));
  return std::optional<std::string>(std::move(text));
}

Result<std::optional<std::string>> JsonMemberReader::TakeNullableString(std::string_view key) {
  Json* member = Find(key);
  if (member == nullptr || member->is_null()) return std::optional<std::string>();
  ASSIGN_OR_RETURN(std::string text, TakeString(key));
  return std::optional<std::string>(std::move(text));
}

Result<SecretString> JsonMemberReader::TakeSecretString(std::string_view key) {
  ASSIGN_OR_RETURN(Json * member, Required(key));
  if (!member->is_string()) return Problem(key, "expected a string");
  std::string& text = member->get_ref<std::string&>();
  // The secret must be built before the wipe, which clears the document's own copy early instead
  // of leaving it until the document goes.
  SecretString secret(text);
  WipeString(text);
  return secret;
}

Result<Json> JsonMemberReader::TakeValue(std::string_view key) {
  ASSIGN_OR_RETURN(Json * member, Required(key));
  return std::move(*member);
}

Result<std::uint64_t> JsonMemberReader::Unsigned(std::string_view key, std::uint64_t max) {
  ASSIGN_OR_RETURN(Json * member, Required(key));
  // The place is only spelled out for an error.
  if (member->is_number_unsigned() && member->get<std::uint64_t>() <= max) {
    return member->get<std::uint64_t>();
  }
  // Repeats the checks to pick the message: too large or negative is out of range, anything else
  // is the wrong type.
  return ReadUnsigned(*member, max, PlaceOf(key));
}

Result<std::int64_t> JsonMemberReader::Signed(std::string_view key) {
  ASSIGN_OR_RETURN(Json * member, Required(key));
  // A number stored as signed already fits. Unsigned ones go on to ReadSigned for the upper bound,
  // as do values of other types for their error.
  if (member->is_number_integer() && !member->is_number_unsigned()) {
    return member->get<std::int64_t>();
  }
  return ReadSigned(*member, PlaceOf(key));
}

Result<bool> JsonMemberReader::Bool(std::string_view key) {
  ASSIGN_OR_RETURN(Json * member, Required(key));
  if (!member->is_boolean()) return Problem(key, "expected true or false");
  return member->get<bool>();
}

Result<bool> JsonMemberReader::OptionalBool(std::string_view key, bool fallback) {
  // The fallback covers only a missing member; one that is present with another type, null
  // included, is still an error.
  if (Find(key) == nullptr) return fallback;
  return Bool(key);
}

}  // namespace quenlow
