#pragma once

// The five fixed queries. Nothing received from outside the program is ever
// placed into a query: these literals are the only SQL the runner is given.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace quenlow {

struct OsqueryQuery {
  std::string_view sql;
  // Every row must have exactly these members, each a string.
  std::span<const std::string_view> columns;
  std::size_t max_rows;
};

inline constexpr std::array<std::string_view, 2> kProcessesColumns = {"process_count",
                                                                      "resident_bytes"};
inline constexpr OsqueryQuery kProcessesQuery = {
    "SELECT count(*) AS process_count, COALESCE(sum(resident_size),0) AS resident_bytes FROM "
    "processes;",
    kProcessesColumns, 1};

inline constexpr std::array<std::string_view, 3> kServicesColumns = {"status", "start_type",
                                                                     "count"};
inline constexpr OsqueryQuery kServicesQuery = {
    "SELECT status,start_type,count(*) AS count FROM services GROUP BY status,start_type ORDER "
    "BY status,start_type LIMIT 32;",
    kServicesColumns, 32};

inline constexpr std::array<std::string_view, 2> kSystemEventsColumns = {"level", "eventid"};
inline constexpr OsqueryQuery kSystemEventsQuery = {
    "SELECT level,eventid FROM windows_eventlog WHERE channel='System' AND "
    "timestamp='3600000' LIMIT 65;",
    kSystemEventsColumns, 65};

inline constexpr std::array<std::string_view, 4> kOsVersionColumns = {"name", "version", "platform",
                                                                      "arch"};
// Exactly one row (checked by check_os_version, not by parse_rows).
inline constexpr OsqueryQuery kOsVersionQuery = {
    "SELECT name, version, platform, arch FROM os_version LIMIT 1;", kOsVersionColumns, 1};

inline constexpr std::array<std::string_view, 2> kSoftwareColumns = {"name", "version"};
inline constexpr OsqueryQuery kSoftwareQuery = {
    "SELECT substr(name,1,96) AS name, substr(version,1,64) AS version FROM programs WHERE name "
    "<> '' ORDER BY name,version LIMIT 17;",
    kSoftwareColumns, 17};

}  // namespace quenlow
