#pragma once

// Reading the control plane's records out of a parsed JSON document: members
// the record does not know are ignored, missing required members and wrong
// types fail with a description naming the member.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quenlow {

class WireObject {
 public:
  // Fails unless `value` is a JSON object.
  static Result<WireObject> From(const nlohmann::json& value, std::string_view record);

  Result<std::uint16_t> Uint16(std::string_view name) const;
  Result<bool> Bool(std::string_view name) const;
  Result<std::string> String(std::string_view name) const;
  // Absent and null both give nullopt.
  Result<std::optional<std::string>> OptionalString(std::string_view name) const;
  Result<std::vector<std::string>> StringArray(std::string_view name) const;

 private:
  explicit WireObject(const nlohmann::json& value) : value_(&value) {}
  Result<const nlohmann::json*> Required(std::string_view name) const;

  const nlohmann::json* value_;
};

}  // namespace quenlow
