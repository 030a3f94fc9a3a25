#pragma once

// The arithmetic of the collector, as pure functions of the figures the
// system-information facility supplies.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_info.h"

namespace quenlow {

struct Disk {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  bool removable = false;

  bool operator==(const Disk&) const = default;
};

// Fixed and removable volumes with a mount path and a non-zero size, in the
// order the system lists them.
std::vector<Disk> ListedDisks(std::span<const Volume> volumes);

std::uint64_t SaturatingSum(std::uint64_t a, std::uint64_t b);

// The highest used share of any disk with a non-zero total, in percent; a
// disk whose available bytes exceed its total counts as 0 % used.
std::optional<double> WorstDiskUsedPercent(std::span<const Disk> disks);

// The process's CPU use (per core) normalised to the whole machine: divided
// by the logical CPU count (at least 1), clamped to 0..100. A value that is
// not a number stays so (it is written as null, and as 0 basis points).
float AgentCpuPercent(float per_core_percent, std::uint32_t logical_cpus);

// Heartbeat scale: 10000 is 100 %. Not finite gives 0; otherwise clamped to
// 0..100, times 100, rounded half away from zero.
std::uint16_t BasisPoints(double percent);

// Windows: "<major> (<build>)", major 11 when the build number is at least
// 22000, else the registry's major version (0 when unreadable). The build text
// loses trailing NUL characters and is empty when unreadable.
std::string WindowsOsVersion(std::optional<std::string_view> build_text,
                             std::optional<std::uint32_t> registry_major);

// The registry's build text without its trailing NUL characters.
std::string_view TrimTrailingNuls(std::string_view text);

// Linux: "<distribution version> (<kernel release>)"; when one of the two is
// unknown, the other alone; when both are, empty.
std::string LinuxOsVersion(std::optional<std::string_view> distribution_version,
                           std::optional<std::string_view> kernel_release);

// The processor architecture this program was built for ("x86_64", "aarch64", ...).
std::string_view BuildArchitecture();

}  // namespace quenlow
