/*
 * Turns one JSON object into typed record fields. From admits only an object; the getters then
 * look a member up by name and check its JSON type before converting, so a mismatch comes back as
 * an error naming the member. Required does the lookup for the mandatory getters, while
 * OptionalString does its own because absence is no error there. A WireObject only points at the
 * parsed value, which must outlive it.
 */
#include "transport/wire_record.h"

namespace quenlow {
namespace {

Error WrongType(std::string_view name, std::string_view expected) {
  return Err("invalid type for `" + std::string(name) + "`: expected " + std::string(expected));
}

}  // namespace

Result<WireObject> WireObject::From(const nlohmann::json& value, std::string_view record) {
  if (!value.is_object()) return Err("expected " + std::string(record) + " to be a JSON object");
  return WireObject(value);
}

Result<const nlohmann::json*> WireObject::Required(std::string_view name) const {
  auto it = value_->find(name);
  // A member that is present but null passes here and fails the getter's type check instead.
  if (it == value_->end()) return Err("missing field `" + std::string(name) + "`");
  return &*it;
}

Result<std::uint16_t> WireObject::Uint16(std::string_view name) const {
  ASSIGN_OR_RETURN(const nlohmann::json* member, Required(name));
  // The range is tested on the 64-bit value, before the cast could wrap 65616 to 80. Negative
  // numbers and floats such as 80.0 are not stored as unsigned and are refused too.
  if (!member->is_number_unsigned() || member->get<std::uint64_t>() > 0xFFFF) {
    return WrongType(name, "an integer from 0 to 65535");
  }
  return static_cast<std::uint16_t>(member->get<std::uint64_t>());
}

Result<bool> WireObject::Bool(std::string_view name) const {
  ASSIGN_OR_RETURN(const nlohmann::json* member, Required(name));
  if (!member->is_boolean()) return WrongType(name, "a boolean");
  return member->get<bool>();
}

Result<std::string> WireObject::String(std::string_view name) const {
  ASSIGN_OR_RETURN(const nlohmann::json* member, Required(name));
  if (!member->is_string()) return WrongType(name, "a string");
  return member->get<std::string>();
}

Result<std::optional<std::string>> WireObject::OptionalString(std::string_view name) const {
  auto it = value_->find(name);
  if (it == value_->end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return WrongType(name, "a string or null");
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::vector<std::string>> WireObject::StringArray(std::string_view name) const {
  ASSIGN_OR_RETURN(const nlohmann::json* member, Required(name));
  if (!member->is_array()) return WrongType(name, "an array of strings");
  std::vector<std::string> items;
  for (const nlohmann::json& item : *member) {
    // One wrong item fails the whole array; an empty array gives an empty vector.
    if (!item.is_string()) return WrongType(name, "an array of strings");
    items.push_back(item.get<std::string>());
  }
  return items;
}

}  // namespace quenlow
