/*
 * Picks the volumes that count as disks and computes the sums, percentages and version texts the
 * collector reports. The functions share no state and work from their arguments alone, except
 * BuildArchitecture, whose answer is fixed when the program is built. ListedDisks comes first: its
 * result feeds the disk totals and WorstDiskUsedPercent. Figures outside their range are clamped
 * or saturated instead of raising an error.
 */
#include "collector/collector_rules.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace quenlow {

std::vector<Disk> ListedDisks(std::span<const Volume> volumes) {
  std::vector<Disk> disks;
  for (const Volume& volume : volumes) {
    const bool kind_listed =
        volume.type == DriveType::kFixed || volume.type == DriveType::kRemovable;
    if (!kind_listed || volume.mount_paths.empty() || volume.total_bytes == 0) continue;
    disks.push_back(
        Disk{volume.total_bytes, volume.free_bytes, volume.type == DriveType::kRemovable});
  }
  return disks;
}

std::uint64_t SaturatingSum(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Comparing with kMax - b cannot wrap, while a + b could already have wrapped before a test.
  // With b = 10, an a above kMax - 10 gives kMax.
  return a > kMax - b ? kMax : a + b;
}

std::optional<double> WorstDiskUsedPercent(std::span<const Disk> disks) {
  std::optional<double> worst;
  for (const Disk& disk : disks) {
    if (disk.total_bytes == 0) continue;
    const std::uint64_t used =
        disk.available_bytes > disk.total_bytes ? 0 : disk.total_bytes - disk.available_bytes;
    // The product is formed in double because used * 100 could overflow 64 bits. 750 used of 1000
    // gives 75.
    const double percent =
        static_cast<double>(used) * 100.0 / static_cast<double>(disk.total_bytes);
    // An empty `worst` lets the first disk count even at 0 %, so absent still means that no disk
    // was measurable.
    if (!worst || percent > *worst) worst = percent;
  }
  return worst;
}

float AgentCpuPercent(float per_core_percent, std::uint32_t logical_cpus) {
  // The count is raised to 1 before dividing, so 0 CPUs cannot divide by zero. 250 % on 8 CPUs
  // gives 31.25.
  const float normalised =
      per_core_percent / static_cast<float>(std::max<std::uint32_t>(logical_cpus, 1));
  // std::clamp needs values that can be ordered, which NaN cannot, so it leaves before the clamp.
  if (std::isnan(normalised)) return normalised;
  return std::clamp(normalised, 0.0f, 100.0f);
}

std::uint16_t BasisPoints(double percent) {
  // NaN would pass through the clamps, and converting it to an integer is undefined. Infinity also
  // gives 0 here, not 10000.
  if (!std::isfinite(percent)) return 0;
  const double scaled = std::round(std::clamp(percent, 0.0, 100.0) * 100.0);
  return static_cast<std::uint16_t>(std::clamp(scaled, 0.0, 65535.0));
}

// The result points into the same characters as `text` and is valid only while they are.
std::string_view TrimTrailingNuls(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}

std::string WindowsOsVersion(std::optional<std::string_view> build_text,
                             std::optional<std::uint32_t> registry_major) {
  const std::string_view build = build_text ? TrimTrailingNuls(*build_text) : std::string_view();
  std::uint32_t build_number = 0;
  auto [end, ec] = std::from_chars(build.data(), build.data() + build.size(), build_number);
  // The whole text must be digits that fit 32 bits: "22631" parses and gives major 11, while
  // "22631a" stops early and falls back to the registry's major.
  const bool parsed = !build.empty() && ec == std::errc() && end == build.data() + build.size();
  // Windows 11 kept major version 10 in the registry; its builds start at 22000.
  const std::uint32_t major = parsed && build_number >= 22000 ? 11 : registry_major.value_or(0);
  std::string text = std::to_string(major);
  // The brackets stay even without a build text, so major 10 alone reads "10 ()".
  text.append(" (").append(build).append(")");
  return text;
}

std::string LinuxOsVersion(std::optional<std::string_view> distribution_version,
                           std::optional<std::string_view> kernel_release) {
  if (!distribution_version) return std::string(kernel_release.value_or(""));
  if (!kernel_release) return std::string(*distribution_version);
  std::string text(*distribution_version);
  text.append(" (").append(*kernel_release).append(")");
  return text;
}

std::string_view BuildArchitecture() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
  return "x86";
#elif defined(__arm__) || defined(_M_ARM)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__)
  return "powerpc64";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

}  // namespace quenlow
