#pragma once

#include <nlohmann/json.hpp>

namespace quenlow {

// Overwrites every string held in `value` (not the object member names) over
// its whole capacity and leaves `value` null. Iterative, so a deeply nested
// value cannot exhaust the stack. For documents that held secrets.
void WipeJsonStrings(nlohmann::json& value);

}  // namespace quenlow
