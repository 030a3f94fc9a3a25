#pragma once

// Measures the device: a MetricsSample every cycle (and for the
// metrics.report job), the host part of the inventory, and the uptime of the
// heartbeat. Reads only device and operating-system facts, memory and disk
// capacity: no file contents, paths, user names or command lines.
//
// Each instance keeps its own sampling state, so the run loop's cycle figures
// and the job handlers' figures cover their own intervals. Used by one thread
// at a time.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "collector/collector_rules.h"
#include "collector/metrics_sample.h"
#include "platform/system_info.h"

namespace quenlow {

inline constexpr std::size_t kInventoryDiskCap = 16;
inline constexpr char kCollectionNotice[] =
    "Device and operating system details, memory and disk capacity. No file contents, paths, "
    "users or command lines.";

class Collector {
 public:
  // Takes the first memory, CPU and process sample, so that the first
  // collect_metrics has an interval to measure, and builds the disk list.
  explicit Collector(std::unique_ptr<SystemInfo> system);

  Collector(Collector&&) = default;
  Collector& operator=(Collector&&) = default;

  // Never fails: a figure the system cannot supply is 0 (or absent).
  MetricsSample collect_metrics();

  // The host part of the inventory: a JSON object with its members in
  // ascending byte order of their names.
  nlohmann::json host_inventory();

  // The system's milliseconds since boot, in whole seconds.
  std::uint64_t uptime_seconds();

  // The disk list of the latest sample or inventory.
  const std::vector<Disk>& disks() const { return disks_; }

 private:
  void RefreshDisks();

  std::unique_ptr<SystemInfo> system_;
  std::vector<Disk> disks_;
};

}  // namespace quenlow
