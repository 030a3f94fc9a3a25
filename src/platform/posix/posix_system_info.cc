// The system-information facility on Linux: /proc for CPU, memory and the
// agent's own process, /proc/self/mountinfo with sysfs and statvfs for the
// volumes, uname and os-release for the version facts.

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <set>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/posix/proc_text.h"
#include "platform/system_info.h"

namespace quenlow {
namespace {

using linux_text::CpuTimes;

// Reads a small file (procfs, sysfs, /etc) into `out`, at most `limit` bytes.
// With `first_line_only` it stops once a line feed has arrived.
bool ReadSmallFile(const char* path, std::string& out, std::size_t limit = 1 << 20,
                   bool first_line_only = false) {
  out.clear();
  int fd;
  do {
    fd = ::open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  char chunk[4096];
  bool ok = true;
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, chunk, std::min(sizeof(chunk), limit - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
    if (first_line_only && std::memchr(chunk, '\n', static_cast<std::size_t>(n)) != nullptr) break;
  }
  ::close(fd);
  return ok;
}

std::uint64_t SaturatingMultiply(std::uint64_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (a != 0 && b > kMax / a) return kMax;
  return a * b;
}

std::int64_t ClockNanos(clockid_t clock) {
  struct timespec ts;
  if (::clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Image and optical file systems: read-only media that always look full.
bool IsImageOrOpticalFileSystem(std::string_view fs_type) {
  return fs_type == "iso9660" || fs_type == "udf" || fs_type == "squashfs" || fs_type == "erofs";
}

constexpr unsigned kScsiCdromMajor = 11;

struct DeviceId {
  unsigned major = 0;
  unsigned minor = 0;
  auto operator<=>(const DeviceId&) const = default;
};

class LinuxSystemInfo final : public SystemInfo {
 public:
  LinuxSystemInfo() {
    const long page = ::sysconf(_SC_PAGESIZE);
    page_size_ = page > 0 ? static_cast<std::uint64_t>(page) : 4096;
  }

  MemoryFigures RefreshMemory() override {
    MemoryFigures figures;
    if (!ReadSmallFile("/proc/meminfo", buffer_)) return figures;
    const auto parsed = linux_text::ParseMeminfo(buffer_);
    figures.total_bytes = parsed.total_bytes.value_or(0);
    figures.available_bytes = parsed.available_bytes.value_or(0);
    return figures;
  }

  float RefreshCpuUsage() override {
    // The first figure follows the reading taken when the collector was
    // made, often within milliseconds (`run --once`, the first cycle after
    // a start): over so few clock ticks it says 0, 50 or 100 %. It waits
    // until its interval is a second long instead.
    if (first_reading_at_ && !first_figure_taken_) {
      std::this_thread::sleep_until(*first_reading_at_ + kShortestFirstInterval);
      first_figure_taken_ = true;
    }
    if (!first_reading_at_) first_reading_at_ = std::chrono::steady_clock::now();
    // Only the first line matters; the rest of /proc/stat can be long.
    if (!ReadSmallFile("/proc/stat", buffer_, 4096, /*first_line_only=*/true)) return 0;
    const auto now = linux_text::ParseProcStatCpu(buffer_);
    if (!now) return 0;
    float usage = 0;
    if (previous_cpu_) usage = linux_text::CpuUsagePercent(*previous_cpu_, *now);
    previous_cpu_ = now;
    return usage;
  }

  std::optional<ProcessFigures> RefreshOwnProcess() override {
    ProcessFigures figures;
    const std::int64_t cpu_ns = ClockNanos(CLOCK_PROCESS_CPUTIME_ID);
    const std::int64_t wall_ns = ClockNanos(CLOCK_MONOTONIC);
    if (previous_process_) {
      const std::int64_t cpu_delta = cpu_ns - previous_process_->first;
      const std::int64_t wall_delta = wall_ns - previous_process_->second;
      if (wall_delta > 0 && cpu_delta >= 0) {
        figures.cpu_percent = static_cast<float>(static_cast<double>(cpu_delta) * 100.0 /
                                                 static_cast<double>(wall_delta));
      }
    }
    previous_process_ = std::make_pair(cpu_ns, wall_ns);
    if (ReadSmallFile("/proc/self/statm", buffer_, 4096)) {
      if (auto pages = linux_text::ParseStatmResidentPages(buffer_)) {
        figures.resident_bytes = SaturatingMultiply(*pages, page_size_);
      }
    }
    return figures;
  }

  std::uint32_t LogicalCpuCount() override {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 1) return 1;
    return static_cast<std::uint32_t>(
        std::min<long>(online, std::numeric_limits<std::uint32_t>::max()));
  }

  std::vector<Volume> ListVolumes() override {
    std::vector<Volume> volumes;
    if (!ReadSmallFile("/proc/self/mountinfo", buffer_, 16 << 20)) return volumes;
    // Each device once, at its first mount; later mounts only add a path.
    std::vector<std::pair<DeviceId, int>> seen;  // volume index, or -1 when skipped
    for (auto& mount : linux_text::ParseMountinfo(buffer_)) {
      if (IsImageOrOpticalFileSystem(mount.fs_type)) continue;
      auto device = BlockDevice(mount);
      if (!device) continue;  // pseudo, network and memory file systems
      auto known = std::find_if(seen.begin(), seen.end(),
                                [&](const auto& entry) { return entry.first == *device; });
      if (known != seen.end()) {
        if (known->second >= 0) {
          volumes[known->second].mount_paths.push_back(std::move(mount.mount_point));
        }
        continue;
      }
      auto volume = DescribeVolume(*device, mount.mount_point);
      seen.emplace_back(*device, volume ? static_cast<int>(volumes.size()) : -1);
      if (volume) volumes.push_back(std::move(*volume));
    }
    return volumes;
  }

  std::optional<std::string> HostName() override {
    struct utsname names;
    if (::uname(&names) != 0 || names.nodename[0] == '\0') return std::nullopt;
    return std::string(names.nodename);
  }

  OsFacts OsVersionFacts() override {
    OsFacts facts;
    facts.family = OsFamily::kLinux;
    struct utsname names;
    if (::uname(&names) == 0 && names.release[0] != '\0') facts.kernel_version = names.release;
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
      if (ReadSmallFile(path, buffer_, 64 << 10)) {
        facts.distribution_version = linux_text::ParseOsReleaseVersionId(buffer_);
        break;
      }
    }
    return facts;
  }

  std::optional<std::uint32_t> PhysicalCoreCount() override {
    // Every core lists the logical CPUs it runs; distinct lists are distinct cores.
    DIR* dir = ::opendir("/sys/devices/system/cpu");
    if (dir == nullptr) return std::nullopt;
    std::set<std::string> cores;
    std::string path;
    while (const struct dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name.size() < 4 || name.substr(0, 3) != "cpu" ||
          !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      const std::string base = "/sys/devices/system/cpu/" + std::string(name) + "/topology/";
      path = base + "core_cpus_list";
      if (!ReadSmallFile(path.c_str(), buffer_, 4096)) {
        path = base + "thread_siblings_list";
        if (!ReadSmallFile(path.c_str(), buffer_, 4096)) continue;
      }
      while (!buffer_.empty() && (buffer_.back() == '\n' || buffer_.back() == ' ')) {
        buffer_.pop_back();
      }
      if (!buffer_.empty()) cores.insert(buffer_);
    }
    ::closedir(dir);
    if (cores.empty()) return std::nullopt;
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(cores.size(), std::numeric_limits<std::uint32_t>::max()));
  }

  std::uint64_t MillisSinceBoot() override {
    const std::int64_t nanos = ClockNanos(CLOCK_BOOTTIME);
    return nanos > 0 ? static_cast<std::uint64_t>(nanos / 1'000'000) : 0;
  }

 private:
  // The local block device behind a mount, or nullopt. File systems such as
  // btrfs report an anonymous device number; their source names the device.
  static std::optional<DeviceId> BlockDevice(const linux_text::MountEntry& mount) {
    DeviceId device{mount.major, mount.minor};
    if (device.major == 0) {
      struct stat st;
      if (mount.source.empty() || mount.source[0] != '/' ||
          ::stat(mount.source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        return std::nullopt;
      }
      device = DeviceId{::major(st.st_rdev), ::minor(st.st_rdev)};
    }
    return device;
  }

  // Sizes and removability of a local block device mounted at `mount_point`;
  // nullopt for devices that are not disks (RAM disks, optical drives) or
  // that cannot be measured.
  std::optional<Volume> DescribeVolume(DeviceId device, const std::string& mount_point) {
    const std::string sys =
        "/sys/dev/block/" + std::to_string(device.major) + ":" + std::to_string(device.minor);
    char target[512];
    const ssize_t length = ::readlink(sys.c_str(), target, sizeof(target) - 1);
    if (length <= 0) return std::nullopt;  // not a block device the kernel knows
    const std::string_view link(target, static_cast<std::size_t>(length));
    const std::string_view name = link.substr(link.rfind('/') + 1);
    if (name.substr(0, 3) == "ram" || name.substr(0, 4) == "zram") return std::nullopt;
    if (device.major == kScsiCdromMajor || name.substr(0, 2) == "sr") return std::nullopt;

    struct statvfs fs;
    int rc;
    do {
      rc = ::statvfs(mount_point.c_str(), &fs);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::nullopt;

    Volume volume;
    volume.type = IsRemovable(sys) ? DriveType::kRemovable : DriveType::kFixed;
    volume.mount_paths.push_back(mount_point);
    volume.total_bytes = SaturatingMultiply(fs.f_blocks, fs.f_frsize);
    volume.free_bytes = SaturatingMultiply(fs.f_bfree, fs.f_frsize);
    return volume;
  }

  // A partition has no `removable` attribute of its own; its disk has.
  bool IsRemovable(const std::string& sys) {
    for (const char* attribute : {"/removable", "/../removable"}) {
      const std::string path = sys + attribute;
      if (ReadSmallFile(path.c_str(), buffer_, 64)) {
        return linux_text::ParseDecimal(buffer_).value_or(0) == 1;
      }
    }
    return false;
  }

  static constexpr std::chrono::seconds kShortestFirstInterval{1};

  std::uint64_t page_size_;
  std::optional<CpuTimes> previous_cpu_;
  std::optional<std::chrono::steady_clock::time_point> first_reading_at_;
  bool first_figure_taken_ = false;
  // Process CPU time and monotonic time of the previous refresh, in ns.
  std::optional<std::pair<std::int64_t, std::int64_t>> previous_process_;
  std::string buffer_;  // reused for every file read
};

}  // namespace

std::unique_ptr<SystemInfo> NewSystemInfo() { return std::make_unique<LinuxSystemInfo>(); }

}  // namespace quenlow
