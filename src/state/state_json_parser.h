#pragma once

// Parses the text of a state generation: exactly one JSON value, repeated
// member names refused everywhere except directly inside the recognizer's
// signal map, where the later tracker wins.

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"

namespace quenlow {

Result<nlohmann::json> ParseStateJson(std::string_view text);

}  // namespace quenlow
