#pragma once

// The system-information facility: what the collector measures about the
// machine and the agent's own process. Each instance keeps its own sampling
// state (the previous CPU counters), so two collectors never shorten each
// other's intervals. A figure the system cannot supply comes back as 0 or
// absent; nothing here fails outwards.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quenlow {

struct MemoryFigures {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

struct ProcessFigures {
  // CPU use since the previous refresh, in percent of one logical CPU (so it
  // can exceed 100 on a multi-core machine).
  float cpu_percent = 0;
  std::uint64_t resident_bytes = 0;
};

// The kinds of volume the operating system tells apart. The collector lists
// only fixed and removable ones.
enum class DriveType { kUnknown, kRemovable, kFixed, kRemote, kOptical, kRam };

struct Volume {
  DriveType type = DriveType::kUnknown;
  std::vector<std::string> mount_paths;
  std::uint64_t total_bytes = 0;
  // Free space for the super-user / whole volume, not a quota-limited figure.
  std::uint64_t free_bytes = 0;
};

enum class OsFamily { kLinux, kWindows };

// Raw operating-system version facts; the collector turns them into the
// inventory's version members.
struct OsFacts {
  OsFamily family = OsFamily::kLinux;
  // Linux: the kernel release. Windows: the CurrentBuildNumber text as read.
  std::optional<std::string> kernel_version;
  // Linux: the distribution's version (os-release VERSION_ID).
  std::optional<std::string> distribution_version;
  // Windows: CurrentMajorVersionNumber.
  std::optional<std::uint32_t> major_version;
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;

  // Total and available physical memory.
  virtual MemoryFigures RefreshMemory() = 0;
  // Whole-machine CPU use in percent (0 to 100) since the previous call on
  // this instance; 0 for the first call. An implementation may wait before
  // the second call's figure so that it covers a meaningful interval.
  virtual float RefreshCpuUsage() = 0;
  // Refreshes only the agent's own process; nullopt when it is not found.
  // The CPU figure covers the time since the previous call on this instance
  // (or since the instance was created).
  virtual std::optional<ProcessFigures> RefreshOwnProcess() = 0;
  // Number of logical CPUs (at least 1).
  virtual std::uint32_t LogicalCpuCount() = 0;
  // The volumes in the order the system enumerates them.
  virtual std::vector<Volume> ListVolumes() = 0;
  // The machine's host name, or nullopt.
  virtual std::optional<std::string> HostName() = 0;
  virtual OsFacts OsVersionFacts() = 0;
  // Number of physical processor cores, or nullopt.
  virtual std::optional<std::uint32_t> PhysicalCoreCount() = 0;
  // Milliseconds since the system started (including time asleep).
  virtual std::uint64_t MillisSinceBoot() = 0;
};

// The real system. Every call creates an instance with its own sampling state.
std::unique_ptr<SystemInfo> NewSystemInfo();

}  // namespace quenlow
