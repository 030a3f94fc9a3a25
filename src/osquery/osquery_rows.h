#pragma once

// Checking a query's output: a JSON array of flat rows whose cells are
// short strings without control characters.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "base/result.h"

namespace quenlow {

// The longest cell accepted, in bytes.
inline constexpr std::size_t kMaxOsqueryCellBytes = 512;

// Parses `output` as an array of at most `max_rows` rows, each an object
// with exactly the listed columns as members, each a string of at most
// kMaxOsqueryCellBytes bytes without a control character (U+0000-U+001F,
// U+007F-U+009F). Errors: "osquery_output_too_large" (more than 8192
// bytes), "osquery_invalid_json", "osquery_invalid_rows". The rows come back
// as parsed.
Result<nlohmann::json> parse_rows(std::string_view output,
                                  std::span<const std::string_view> columns, std::size_t max_rows);

// The OS version output: exactly one row with exactly `name`, `version`,
// `platform` and `arch`, under the cell rules above. Errors:
// "osquery_output_too_large", "osquery_invalid_json",
// "osquery_invalid_inventory". Returns the row.
Result<nlohmann::json> check_os_version(std::string_view output);

}  // namespace quenlow
