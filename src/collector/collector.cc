/*
 * Turns the figures of one SystemInfo into a metrics sample, a JSON inventory and an uptime.
 * collect_metrics and host_inventory both refresh memory and rebuild disks_ before reading them,
 * so the list that disks() returns is that of whichever ran last. CPU and process figures are
 * refreshed just in the constructor and in collect_metrics. Selection, arithmetic and version
 * texts are left to the functions of collector_rules.
 */
#include "collector/collector.h"

#include <algorithm>
#include <utility>

#include "base/utf8.h"

namespace quenlow {
namespace {

using Json = nlohmann::json;

// A text from the system that is not valid UTF-8 cannot go into JSON; it
// reads as unknown.
std::optional<std::string> ValidText(std::optional<std::string> text) {
  if (text && !IsValidUtf8(*text)) return std::nullopt;
  return text;
}

Json OptionalString(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

}  // namespace

// `system` must not be null, as it is used at once.
Collector::Collector(std::unique_ptr<SystemInfo> system) : system_(std::move(system)) {
  system_->RefreshMemory();
  system_->RefreshCpuUsage();
  system_->RefreshOwnProcess();
  RefreshDisks();
}

void Collector::RefreshDisks() { disks_ = ListedDisks(system_->ListVolumes()); }

MetricsSample Collector::collect_metrics() {
  MetricsSample sample;
  const MemoryFigures memory = system_->RefreshMemory();
  sample.cpu_usage_percent = system_->RefreshCpuUsage();
  // When the process cannot be read, both agent figures keep their default of 0.
  if (const auto process = system_->RefreshOwnProcess()) {
    sample.agent_cpu_usage_percent =
        AgentCpuPercent(process->cpu_percent, system_->LogicalCpuCount());
    sample.agent_rss_bytes = process->resident_bytes;
  }
  RefreshDisks();
  for (const Disk& disk : disks_) {
    sample.disk_total_bytes = SaturatingSum(sample.disk_total_bytes, disk.total_bytes);
    sample.disk_available_bytes = SaturatingSum(sample.disk_available_bytes, disk.available_bytes);
  }
  sample.worst_disk_used_percent = WorstDiskUsedPercent(disks_);
  // The figures are unsigned, so an available figure above the total would wrap to a huge number;
  // it counts as 0 used instead. 8000 total with 3000 available gives 5000.
  sample.memory_used_bytes =
      memory.total_bytes > memory.available_bytes ? memory.total_bytes - memory.available_bytes : 0;
  sample.memory_total_bytes = memory.total_bytes;
  return sample;
}

Json Collector::host_inventory() {
  const MemoryFigures memory = system_->RefreshMemory();
  RefreshDisks();

  const OsFacts facts = system_->OsVersionFacts();
  Json inventory = Json::object();
  inventory["hostname"] = OptionalString(ValidText(system_->HostName()));
  std::optional<std::string> kernel_version = ValidText(facts.kernel_version);
  if (facts.family == OsFamily::kWindows) {
    // NUL is valid UTF-8, so ValidText lets trailing ones through. They are cut here because
    // kernel_version is also written out as a member of its own.
    if (kernel_version) kernel_version = std::string(TrimTrailingNuls(*kernel_version));
    inventory["os_name"] = "Windows";
    inventory["os_version"] = WindowsOsVersion(kernel_version, facts.major_version);
  } else {
    inventory["os_name"] = "Linux";
    inventory["os_version"] = LinuxOsVersion(ValidText(facts.distribution_version), kernel_version);
  }
  inventory["kernel_version"] = OptionalString(kernel_version);
  inventory["architecture"] = BuildArchitecture();
  const auto cores = system_->PhysicalCoreCount();
  inventory["physical_core_count"] = cores ? Json(*cores) : Json(nullptr);
  inventory["memory_total_bytes"] = memory.total_bytes;

  Json disks = Json::array();
  const std::size_t shown = std::min(disks_.size(), kInventoryDiskCap);
  for (std::size_t i = 0; i < shown; ++i) {
    Json disk = Json::object();
    // The index is the position in disks_, not in the system's volume list, which may hold volumes
    // that were filtered out. With 20 disks, 0 to 15 are written and disks_truncated is true.
    disk["volume_index"] = static_cast<std::uint64_t>(i);
    disk["total_bytes"] = disks_[i].total_bytes;
    disk["available_bytes"] = disks_[i].available_bytes;
    disk["removable"] = disks_[i].removable;
    disks.push_back(std::move(disk));
  }
  inventory["disks"] = std::move(disks);
  inventory["disks_truncated"] = disks_.size() > kInventoryDiskCap;
  inventory["collection_notice"] = kCollectionNotice;
  return inventory;
}

// Integer division drops the remainder: 1999 ms is 1 second.
std::uint64_t Collector::uptime_seconds() { return system_->MillisSinceBoot() / 1000; }

}  // namespace quenlow
