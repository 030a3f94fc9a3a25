// The readers of /proc and /etc/os-release on arbitrary text. Mount points
// can be named by unprivileged users (FUSE, user namespaces) and an
// os-release file may hold anything, so both are outside input. The whole
// input goes to every reader; its two halves also serve as two /proc/stat
// samples. The parsed facts then go through the collector's inventory,
// which must still serialise.
//
// Besides not crashing: CPU use stays within 0..100; a mount entry has a
// mount point and a type, and decoding escapes never lengthens a field; a
// version identifier is never empty; a decimal reads back as the same
// number.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "collector/collector.h"
#include "platform/fixed_system_info.h"
#include "platform/posix/proc_text.h"

namespace {

namespace lt = quenlow::linux_text;

void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckCpu(std::string_view text) {
  const std::string_view first = text.substr(0, text.size() / 2);
  const std::string_view second = text.substr(text.size() / 2);
  auto before = lt::ParseProcStatCpu(first);
  auto after = lt::ParseProcStatCpu(second);
  for (const auto& sample : {before, after}) {
    if (sample) Require(sample->idle <= sample->total || sample->total == UINT64_MAX);
  }
  if (before && after) {
    const float percent = lt::CpuUsagePercent(*before, *after);
    Require(percent >= 0.0f && percent <= 100.0f);
  }
  if (auto whole = lt::ParseProcStatCpu(text)) {
    const float percent = lt::CpuUsagePercent({}, *whole);
    Require(percent >= 0.0f && percent <= 100.0f);
  }
}

void CheckDecimal(std::string_view text) {
  auto value = lt::ParseDecimal(text);
  if (value) Require(lt::ParseDecimal(std::to_string(*value)) == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckCpu(text);
  (void)lt::ParseMeminfo(text);
  (void)lt::ParseStatmResidentPages(text);
  CheckDecimal(text);

  auto figures = std::make_shared<quenlow::FixedSystemFigures>();
  for (lt::MountEntry& mount : lt::ParseMountinfo(text)) {
    Require(!mount.mount_point.empty() && !mount.fs_type.empty());
    Require(mount.mount_point.size() <= size && mount.source.size() <= size);
    quenlow::Volume volume;
    volume.type = quenlow::DriveType::kFixed;
    volume.total_bytes = (static_cast<std::uint64_t>(mount.major) << 32) | mount.minor;
    volume.free_bytes = mount.minor;
    volume.mount_paths.push_back(std::move(mount.mount_point));
    figures->volumes.push_back(std::move(volume));
  }
  auto version = lt::ParseOsReleaseVersionId(text);
  if (version) Require(!version->empty());

  // The facts as they reach the inventory: text from the machine that may
  // not be valid UTF-8 must not break the document.
  figures->os.distribution_version = version;
  figures->os.kernel_version = std::string(text.substr(0, text.find('\n')));
  figures->host_name = std::string(text.substr(text.size() / 2));
  quenlow::Collector collector(std::make_unique<quenlow::FixedSystemInfo>(figures));
  Require(collector.host_inventory().is_object());
  (void)collector.host_inventory().dump();  // throws on text that is not valid UTF-8
  (void)collector.collect_metrics();
  return 0;
}
