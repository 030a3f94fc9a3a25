#pragma once

// Writes a generic JSON value (event bodies, job results) with the state
// file's escaping and number rules. Objects come out in their stored order,
// which is ascending byte order of the names.

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
// WipeJsonStrings, for the users of these values that held secrets.
#include "trust/json_wipe.h"

namespace quenlow {

// Iterative, so a deeply nested value cannot exhaust the stack.
void WriteJsonValue(const nlohmann::json& value, JsonWriter& out);

}  // namespace quenlow
