/*
 * Reads typed values out of one JSON object and turns each mismatch into an error text. Open
 * checks that the value is an object; each getter then looks its member up through Find, tests the
 * JSON type and only afterwards reads or moves the value, so a failed read leaves the document as
 * it was. Integer getters share FitUnsigned and FitSigned with the free functions ReadUnsigned and
 * ReadSigned. The wording chosen at Open decides how Missing, Mistyped and NotUnsigned phrase
 * their texts.
 */
#include "trust/json_member_reader.h"

#include <cmath>
#include <limits>

namespace quenlow {
namespace {

using Json = nlohmann::json;

// Kept unsigned so that FitSigned compares two unsigned values, with no signed conversion before
// the range is known.
constexpr std::uint64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

Error At(std::string_view where, std::string_view problem) {
  std::string text;
  text.reserve(where.size() + 2 + problem.size());
  text.append(where).append(": ").append(problem);
  return Err(std::move(text));
}

// Keeps a wrong type apart from a wrong range, since the place wording has a separate text for
// each.
enum class IntegerFit { kFits, kNotAnInteger, kOutOfRange };

// Sets `number` before comparing it with `max`, so it may hold a value that is too large; callers
// use it only on kFits. A float is not an integer here even when its value is whole, such as 1.0.
IntegerFit FitUnsigned(const Json& value, std::uint64_t max, std::uint64_t& number) {
  // Must come before the is_number_integer test, which is also true for unsigned values: reading a
  // value above the signed range as int64 would turn it negative.
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    const auto signed_number = value.get<std::int64_t>();
    if (signed_number < 0) return IntegerFit::kOutOfRange;
    number = static_cast<std::uint64_t>(signed_number);
  } else {
    return IntegerFit::kNotAnInteger;
  }
  return number <= max ? IntegerFit::kFits : IntegerFit::kOutOfRange;
}

// The mirror case of FitUnsigned: a value stored as unsigned fits up to 2^63 - 1, and one stored
// as signed fits by its type.
IntegerFit FitSigned(const Json& value, std::int64_t& number) {
  if (value.is_number_unsigned()) {
    const auto unsigned_number = value.get<std::uint64_t>();
    if (unsigned_number > kInt64Max) return IntegerFit::kOutOfRange;
    number = static_cast<std::int64_t>(unsigned_number);
    return IntegerFit::kFits;
  }
  if (value.is_number_integer()) {
    number = value.get<std::int64_t>();
    return IntegerFit::kFits;
  }
  return IntegerFit::kNotAnInteger;
}

// Expects a failed fit; kFits would be worded as a wrong type.
Error PlaceIntegerProblem(std::string_view where, IntegerFit fit) {
  return At(where, fit == IntegerFit::kOutOfRange ? "integer out of range" : "expected an integer");
}

}  // namespace

Result<std::uint64_t> ReadUnsigned(const Json& value, std::uint64_t max, std::string_view where) {
  std::uint64_t number = 0;
  const IntegerFit fit = FitUnsigned(value, max, number);
  if (fit != IntegerFit::kFits) return PlaceIntegerProblem(where, fit);
  return number;
}

Result<std::int64_t> ReadSigned(const Json& value, std::string_view where) {
  std::int64_t number = 0;
  const IntegerFit fit = FitSigned(value, number);
  if (fit != IntegerFit::kFits) return PlaceIntegerProblem(where, fit);
  return number;
}

// The reader keeps a pointer to `value`, not a copy, so the document must outlive the reader and
// stay where it is. `where` is moved only after the check, because the error texts still need it.
Result<JsonMemberReader> JsonMemberReader::Open(Json& value, std::string where,
                                                JsonMemberWording wording) {
  if (!value.is_object()) {
    switch (wording) {
      case JsonMemberWording::kPlace:
        return At(where, "expected an object");
      case JsonMemberWording::kField:
        return Err("expected " + where + " to be a JSON object");
      case JsonMemberWording::kSentence:
        return Err(where.empty() ? std::string("must be an object") : where + " must be an object");
    }
  }
  return JsonMemberReader(value, std::move(where), wording);
}

// With where_ "state" and key "id" the place is "state.id"; with an empty where_ it is just "id",
// with no leading dot.
std::string JsonMemberReader::PlaceOf(std::string_view key) const {
  std::string place;
  place.reserve(where_.size() + 1 + key.size());
  if (!where_.empty()) place.append(where_).push_back('.');
  place.append(key);
  return place;
}

Error JsonMemberReader::Problem(std::string_view key, std::string_view problem) const {
  return At(PlaceOf(key), problem);
}

// Only the place wording goes through PlaceOf. The field wording leaves where_ out altogether, and
// the sentence wording puts it before the key, as in "recognizer: name must be a string".
Error JsonMemberReader::Mistyped(std::string_view key, std::string_view expected) const {
  std::string text;
  switch (wording_) {
    case JsonMemberWording::kPlace:
      text.append("expected ").append(expected);
      return At(PlaceOf(key), text);
    case JsonMemberWording::kField:
      text.append("invalid type for `").append(key).append("`: expected ").append(expected);
      return Err(std::move(text));
    case JsonMemberWording::kSentence:
      if (!where_.empty()) text.append(where_).append(": ");
      text.append(key).append(" must be ").append(expected);
      return Err(std::move(text));
  }
  return Err(std::move(text));
}

Error JsonMemberReader::Missing(std::string_view key) const {
  std::string text;
  switch (wording_) {
    case JsonMemberWording::kPlace:
      return At(PlaceOf(key), "missing member");
    case JsonMemberWording::kField:
      text.append("missing field `").append(key).append("`");
      return Err(std::move(text));
    case JsonMemberWording::kSentence:
      if (!where_.empty()) text.append(where_).append(": ");
      text.append("missing member ").append(key);
      return Err(std::move(text));
  }
  return Err(std::move(text));
}

// Only the place wording uses `integer`. The other two state the whole permitted range, so one
// text serves both a wrong type and a wrong range: with max 255, "expected an integer from 0 to
// 255".
Error JsonMemberReader::NotUnsigned(std::string_view key, std::uint64_t max, bool integer) const {
  switch (wording_) {
    case JsonMemberWording::kPlace:
      return PlaceIntegerProblem(PlaceOf(key),
                                 integer ? IntegerFit::kOutOfRange : IntegerFit::kNotAnInteger);
    case JsonMemberWording::kField:
      return Mistyped(key, "an integer from 0 to " + std::to_string(max));
    case JsonMemberWording::kSentence:
      return Mistyped(key, "an unsigned integer of at most " + std::to_string(max));
  }
  return Mistyped(key, "an integer");
}

// The pointer leads into the document itself, so what a caller changes or moves through it changes
// the document.
Json* JsonMemberReader::Find(std::string_view key) {
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

Result<Json*> JsonMemberReader::Required(std::string_view key) {
  Json* member = Find(key);
  if (member == nullptr) return Missing(key);
  return member;
}

Result<Json*> JsonMemberReader::RequiredObject(std::string_view key) {
  ASSIGN_OR_RETURN(Json * member, Required(key));
  if (!member->is_object()) return Mistyped(key, "an object");
  return member;
}

Result<Json*> JsonMemberReader::RequiredArray(std::string_view key) {
  ASSIGN_OR_RETURN(Json * member, Required(key));
  if (!member->is_array()) return Mistyped(key, "an array");
  return member;
}

// Moves only the characters out: the member stays in the object as a string with unspecified
// content. A second read of the same key would succeed without the original text, so take each
// member once.
Result<std::string> JsonMemberReader::TakeString(std::string_view key) {
  ASSIGN_OR_RETURN(Json * member, Required(key));
  if (!member->is_string()) return Mistyped(key, "a string");
  return std::move(member->get_ref<std::string&>());
}

Result<std::optional<std::string>> JsonMemberReader::TakeOptionalString(std::string_view key) {
  // Tests only for absence, so a null member goes on to TakeString and fails there as mistyped.
  if (Find(key) == nullptr) return std::optional<std::string>();
  ASSIGN_OR_RETURN(std::string text, TakeString(key));
  return std::optional<std::string>(std::move(text));
}

Result<std::optional<std::string>> JsonMemberReader::TakeNullableString(std::string_view key) {
  Json* member = Find(key);
  if (member == nullptr || member->is_null()) return std::optional<std::string>();
  if (!member->is_string()) return Mistyped(key, "a string or null");
  return std::optional<std::string>(std::move(member->get_ref<std::string&>()));
}

Result<SecretString> JsonMemberReader::TakeSecretString(std::string_view key) {
  ASSIGN_OR_RETURN(Json * member, Required(key));
  if (!member->is_string()) return Mistyped(key, "a string");
  std::string& text = member->get_ref<std::string&>();
  // Copied before the wipe: a move could leave characters behind in the document's string, out of
  // reach of WipeString.
  SecretString secret(text);
  WipeString(text);
  return secret;
}

Result<std::vector<std::string>> JsonMemberReader::TakeStringArray(std::string_view key) {
  ASSIGN_OR_RETURN(Json * member, Required(key));
  constexpr std::string_view kExpected = "an array of strings";
  if (!member->is_array()) return Mistyped(key, kExpected);
  // Checks all elements before any is moved, so a wrong element late in the array does not leave
  // the earlier ones emptied. An empty array passes and gives an empty vector.
  for (const Json& item : *member) {
    if (!item.is_string()) return Mistyped(key, kExpected);
  }
  std::vector<std::string> items;
  items.reserve(member->size());
  for (Json& item : *member) items.push_back(std::move(item.get_ref<std::string&>()));
  return items;
}

Result<Json> JsonMemberReader::TakeValue(std::string_view key) {
  ASSIGN_OR_RETURN(Json * member, Required(key));
  return std::move(*member);
}

Result<std::uint64_t> JsonMemberReader::Unsigned(std::string_view key, std::uint64_t max) {
  ASSIGN_OR_RETURN(Json * member, Required(key));
  std::uint64_t number = 0;
  const IntegerFit fit = FitUnsigned(*member, max, number);
  // The fit is reduced to one flag: true for an integer outside 0..max, false for any other kind
  // of value.
  if (fit != IntegerFit::kFits) return NotUnsigned(key, max, fit == IntegerFit::kOutOfRange);
  return number;
}

Result<std::int64_t> JsonMemberReader::Signed(std::string_view key) {
  ASSIGN_OR_RETURN(Json * member, Required(key));
  std::int64_t number = 0;
  const IntegerFit fit = FitSigned(*member, number);
  if (fit == IntegerFit::kFits) return number;
  // The place wording can tell a wrong type from a wrong range; the others name the full range
  // once for both.
  if (wording_ == JsonMemberWording::kPlace) return PlaceIntegerProblem(PlaceOf(key), fit);
  return Mistyped(key, "a 64-bit signed integer");
}

Result<double> JsonMemberReader::FiniteNumber(std::string_view key) {
  ASSIGN_OR_RETURN(Json * member, Required(key));
  if (!member->is_number()) return Mistyped(key, "a number");
  // Integers are converted too, and those beyond 2^53 may be rounded to the nearest double.
  const double value = member->get<double>();
  // JSON text cannot carry anything else, but a value built in code can.
  if (!std::isfinite(value)) return Mistyped(key, "a finite number");
  return value;
}

Result<bool> JsonMemberReader::Bool(std::string_view key) {
  ASSIGN_OR_RETURN(Json * member, Required(key));
  if (!member->is_boolean()) return Mistyped(key, "a boolean");
  return member->get<bool>();
}

Result<bool> JsonMemberReader::OptionalBool(std::string_view key, bool fallback) {
  // The fallback covers only a missing member; null or any other non-boolean is an error from
  // Bool.
  if (Find(key) == nullptr) return fallback;
  return Bool(key);
}

}  // namespace quenlow
