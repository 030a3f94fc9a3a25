/*
 * Shapes query rows into the JSON objects handed to callers; nothing here runs a query or checks a
 * row. Each object carries a "status" member. Functions that take rows by value move them into the
 * result, while the event summary only reads its rows and returns counts.
 */
#include "osquery/osquery_results.h"

#include <algorithm>
#include <string>

namespace quenlow {

nlohmann::json unavailable_result(std::string_view reason) {
  return {{"reason", std::string(reason)}, {"status", "unavailable"}};
}

nlohmann::json services_result(nlohmann::json rows) {
  return {{"coverage", std::string(kServicesCoverage)},
          {"rows", std::move(rows)},
          {"status", "available"}};
}

nlohmann::json system_events_result(const nlohmann::json& rows) {
  // With 65 rows, 64 are examined and "truncated" is true; with exactly 64 it is false.
  const std::size_t examined = std::min(rows.size(), kSystemEventsSampleRows);
  std::uint64_t errors = 0;
  std::uint64_t warnings = 0;
  for (std::size_t i = 0; i < examined; ++i) {
    auto level = rows[i].find("level");
    // A row without a string level still counts in "sampled_records", but as neither error nor
    // warning.
    if (level == rows[i].end() || !level->is_string()) continue;
    const auto& text = level->get_ref<const std::string&>();
    if (text == "1" || text == "2") ++errors;
    if (text == "3") ++warnings;
  }
  return {{"coverage", std::string(kSystemEventsCoverage)},
          {"error_count", errors},
          {"sampled_records", static_cast<std::uint64_t>(examined)},
          {"status", rows.empty() ? "empty_or_unreadable" : "available"},
          {"truncated", rows.size() > kSystemEventsSampleRows},
          {"warning_count", warnings},
          {"window_seconds", kSystemEventsWindowSeconds}};
}

nlohmann::json os_version_result(nlohmann::json row) {
  return {{"os_version", std::move(row)}, {"status", "available"}};
}

nlohmann::json software_result(nlohmann::json rows) {
  // Taken before the erase, which cuts 17 rows to 16 and would hide the overflow.
  const bool truncated = rows.size() > kSoftwareRowLimit;
  if (truncated) rows.erase(rows.begin() + kSoftwareRowLimit, rows.end());
  return {{"coverage", std::string(kSoftwareCoverage)},
          {"limit", static_cast<std::uint64_t>(kSoftwareRowLimit)},
          {"rows", std::move(rows)},
          {"status", "available"},
          {"truncated", truncated}};
}

}  // namespace quenlow
