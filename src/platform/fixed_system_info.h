#pragma once

// A system-information facility that reports fixed figures, for tests of the
// collector and of everything built on it. The figures are shared with the
// test, which may change them between calls.

#include <memory>
#include <utility>

#include "platform/system_info.h"

namespace quenlow {

struct FixedSystemFigures {
  MemoryFigures memory;
  float cpu_percent = 0;
  std::optional<ProcessFigures> process = ProcessFigures{};
  std::uint32_t logical_cpus = 1;
  std::vector<Volume> volumes;
  std::optional<std::string> host_name;
  OsFacts os;
  std::optional<std::uint32_t> physical_cores;
  std::uint64_t millis_since_boot = 0;

  // How often the sampling calls were made.
  int memory_refreshes = 0;
  int cpu_refreshes = 0;
  int process_refreshes = 0;
  int volume_listings = 0;
};

class FixedSystemInfo final : public SystemInfo {
 public:
  explicit FixedSystemInfo(std::shared_ptr<FixedSystemFigures> figures)
      : figures_(std::move(figures)) {}

  MemoryFigures RefreshMemory() override {
    ++figures_->memory_refreshes;
    return figures_->memory;
  }
  float RefreshCpuUsage() override {
    ++figures_->cpu_refreshes;
    return figures_->cpu_percent;
  }
  std::optional<ProcessFigures> RefreshOwnProcess() override {
    ++figures_->process_refreshes;
    return figures_->process;
  }
  std::uint32_t LogicalCpuCount() override { return figures_->logical_cpus; }
  std::vector<Volume> ListVolumes() override {
    ++figures_->volume_listings;
    return figures_->volumes;
  }
  std::optional<std::string> HostName() override { return figures_->host_name; }
  OsFacts OsVersionFacts() override { return figures_->os; }
  std::optional<std::uint32_t> PhysicalCoreCount() override { return figures_->physical_cores; }
  std::uint64_t MillisSinceBoot() override { return figures_->millis_since_boot; }

 private:
  std::shared_ptr<FixedSystemFigures> figures_;
};

}  // namespace quenlow
