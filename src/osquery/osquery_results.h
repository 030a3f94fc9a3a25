#pragma once

// The small result objects built from validated rows. Every object is a
// nlohmann::json object, whose members are kept in ascending byte order of
// their names.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string_view>

namespace quenlow {

inline constexpr std::string_view kServicesCoverage =
    "service state counts; no service names or executable paths";
inline constexpr std::string_view kSystemEventsCoverage =
    "latest System events; overlapping sampled window, not a durable event stream or proof of "
    "health";
inline constexpr std::string_view kSoftwareCoverage =
    "Windows Installer products; not all installed applications";

// The System events window and how many of its rows are examined.
inline constexpr std::uint64_t kSystemEventsWindowSeconds = 3600;
inline constexpr std::size_t kSystemEventsSampleRows = 64;
// Software rows returned; one more is asked for to tell truncation.
inline constexpr std::size_t kSoftwareRowLimit = 16;

// {"reason": reason, "status": "unavailable"}: stands in for a result whose
// query failed.
nlohmann::json unavailable_result(std::string_view reason);

// `rows`: validated rows of the services query.
nlohmann::json services_result(nlohmann::json rows);

// `rows`: validated rows of the System events query (up to 65). The first
// 64 are examined: levels "1" and "2" count as errors, "3" as warnings.
nlohmann::json system_events_result(const nlohmann::json& rows);

// `row`: the checked OS version row.
nlohmann::json os_version_result(nlohmann::json row);

// `rows`: validated rows of the software query (up to 17); the first 16
// are kept and a 17th marks the result truncated.
nlohmann::json software_result(nlohmann::json rows);

}  // namespace quenlow
