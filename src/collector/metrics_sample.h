#pragma once

#include <cstdint>
#include <optional>

namespace quenlow {

// One measurement of the machine and of the agent process.
struct MetricsSample {
  // Whole-machine CPU use in percent (0 to 100) since the previous refresh.
  float cpu_usage_percent = 0;
  // The agent process's CPU use, normalised to the whole machine (0 to 100).
  float agent_cpu_usage_percent = 0;
  std::uint64_t agent_rss_bytes = 0;
  std::uint64_t memory_used_bytes = 0;
  std::uint64_t memory_total_bytes = 0;
  // Sums over the listed disks, saturating at the largest value.
  std::uint64_t disk_available_bytes = 0;
  std::uint64_t disk_total_bytes = 0;
  // The fullest single disk; absent when no disk has a non-zero total.
  std::optional<double> worst_disk_used_percent;

  bool operator==(const MetricsSample&) const = default;
};

}  // namespace quenlow
