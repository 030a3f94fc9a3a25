#pragma once

// Readers for the text files of Linux's /proc and /etc that the system
// information facility uses. Pure functions over the file text, so that they
// can be tested on fixed examples.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlow::linux_text {

// Aggregate CPU counters of the first "cpu" line of /proc/stat, in ticks.
struct CpuTimes {
  std::uint64_t idle = 0;   // idle + iowait
  std::uint64_t total = 0;  // user .. steal (guest time is already inside user and nice)
};
std::optional<CpuTimes> ParseProcStatCpu(std::string_view text);

// Busy share in percent between two samples, 0 to 100; 0 when no time passed.
float CpuUsagePercent(const CpuTimes& before, const CpuTimes& after);

// MemTotal and MemAvailable of /proc/meminfo, in bytes.
struct MeminfoFigures {
  std::optional<std::uint64_t> total_bytes;
  std::optional<std::uint64_t> available_bytes;
};
MeminfoFigures ParseMeminfo(std::string_view text);

// The resident page count of /proc/<pid>/statm (its second field).
std::optional<std::uint64_t> ParseStatmResidentPages(std::string_view text);

// One line of /proc/<pid>/mountinfo.
struct MountEntry {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::string mount_point;  // octal escapes decoded
  std::string fs_type;
  std::string source;  // octal escapes decoded
};
// The mounts in the order the kernel lists them; malformed lines are skipped.
std::vector<MountEntry> ParseMountinfo(std::string_view text);

// VERSION_ID of an os-release file, unquoted; nullopt when absent or empty.
std::optional<std::string> ParseOsReleaseVersionId(std::string_view text);

// The state letter and parent of a /proc/<pid>/stat line. The command name
// in parentheses may itself hold blanks and parentheses, so the fields are
// read after its last closing parenthesis.
struct ProcessLink {
  char state = '?';
  std::uint64_t parent = 0;
};
std::optional<ProcessLink> ParseProcStatLink(std::string_view text);

// A decimal number on its own (surrounding blanks and a line feed allowed).
std::optional<std::uint64_t> ParseDecimal(std::string_view text);

}  // namespace quenlow::linux_text
