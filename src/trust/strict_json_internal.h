#pragma once

// Reader variants for this library's own use.

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"
#include "trust/strict_json.h"

namespace quenlow::trust_internal {

enum class OversizedIntegers {
  kRefuse,
  // Reads an integer beyond 64 bits as the nearest float, as an ordinary
  // JSON reader does. The canonical signed-body check needs this: RFC 8785
  // writes a large integral float such as 2^64 as "18446744073709552000",
  // and reading it back must reach the exact-range check, not a read error.
  kReadAsFloat,
};

// `oversized` decides, whatever options.oversized_integers_as_floats says.
Result<nlohmann::json> ParseJson(std::string_view text, const StrictJsonOptions& options,
                                 OversizedIntegers oversized);

}  // namespace quenlow::trust_internal
