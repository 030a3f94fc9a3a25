// The system-information facility on Windows: GetSystemTimes deltas for the
// machine's CPU, GlobalMemoryStatusEx, GetProcessTimes and the working set
// for the agent's process, the volume enumeration with drive types and
// sizes, the physical DNS host name, the version facts from the registry and
// the physical cores from the processor relationships.

#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <limits>
#include <vector>

#include "platform/system_info.h"
#include "platform/windows/wide_text.h"

namespace quenlow {
namespace {

std::uint64_t Ticks(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

struct MachineTimes {
  std::uint64_t idle = 0;
  std::uint64_t total = 0;  // kernel time includes idle time
};

std::optional<MachineTimes> ReadMachineTimes() {
  FILETIME idle, kernel, user;
  if (!::GetSystemTimes(&idle, &kernel, &user)) return std::nullopt;
  return MachineTimes{Ticks(idle), Ticks(kernel) + Ticks(user)};
}

struct ProcessTimes {
  std::uint64_t cpu = 0;   // kernel + user, 100 ns ticks
  std::uint64_t wall = 0;  // 100 ns ticks of the precise system clock
};

std::optional<ProcessTimes> ReadProcessTimes() {
  FILETIME created, exited, kernel, user, now;
  if (!::GetProcessTimes(::GetCurrentProcess(), &created, &exited, &kernel, &user)) {
    return std::nullopt;
  }
  ::GetSystemTimePreciseAsFileTime(&now);
  return ProcessTimes{Ticks(kernel) + Ticks(user), Ticks(now)};
}

DriveType DriveTypeOf(UINT type) {
  switch (type) {
    case DRIVE_REMOVABLE:
      return DriveType::kRemovable;
    case DRIVE_FIXED:
      return DriveType::kFixed;
    case DRIVE_REMOTE:
      return DriveType::kRemote;
    case DRIVE_CDROM:
      return DriveType::kOptical;
    case DRIVE_RAMDISK:
      return DriveType::kRam;
    default:
      return DriveType::kUnknown;
  }
}

// The mount paths of a volume ("C:\", a folder it is mounted on), as
// UTF-8; names that are not valid UTF-16 are left out.
std::vector<std::string> MountPathsOf(const wchar_t* volume) {
  DWORD units = 0;
  ::GetVolumePathNamesForVolumeNameW(volume, nullptr, 0, &units);
  if (units == 0) return {};
  std::vector<wchar_t> buffer(units);
  if (!::GetVolumePathNamesForVolumeNameW(volume, buffer.data(), units, &units)) return {};
  std::vector<std::string> paths;
  // A list of NUL-terminated names, ended by an empty one.
  for (const wchar_t* name = buffer.data(); *name != L'\0'; name += wcslen(name) + 1) {
    Result<std::string> path = windows::Utf8FromWide(name);
    if (path.has_value()) paths.push_back(std::move(path).value());
  }
  return paths;
}

std::optional<std::wstring> RegistryText(const wchar_t* name) {
  DWORD bytes = 0;
  constexpr const wchar_t* kKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, kKey, name, RRF_RT_REG_SZ, nullptr, nullptr, &bytes) !=
          ERROR_SUCCESS ||
      bytes < sizeof(wchar_t)) {
    return std::nullopt;
  }
  std::wstring text(bytes / sizeof(wchar_t), L'\0');
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, kKey, name, RRF_RT_REG_SZ, nullptr, text.data(), &bytes) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  text.resize(wcsnlen(text.c_str(), text.size()));
  return text;
}

std::optional<std::uint32_t> RegistryNumber(const wchar_t* name) {
  DWORD value = 0;
  DWORD bytes = sizeof(value);
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", name,
                     RRF_RT_REG_DWORD, nullptr, &value, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

class WindowsSystemInfo final : public SystemInfo {
 public:
  WindowsSystemInfo() : previous_process_(ReadProcessTimes()) {}

  MemoryFigures RefreshMemory() override {
    MEMORYSTATUSEX status{};
    status.dwLength = sizeof(status);
    if (!::GlobalMemoryStatusEx(&status)) return {};
    return MemoryFigures{status.ullTotalPhys, status.ullAvailPhys};
  }

  float RefreshCpuUsage() override {
    const std::optional<MachineTimes> now = ReadMachineTimes();
    const std::optional<MachineTimes> before = previous_machine_;
    previous_machine_ = now;
    if (!now || !before || now->total <= before->total || now->idle < before->idle) return 0;
    const std::uint64_t total = now->total - before->total;
    const std::uint64_t idle = std::min(now->idle - before->idle, total);
    return static_cast<float>(100.0 * static_cast<double>(total - idle) /
                              static_cast<double>(total));
  }

  std::optional<ProcessFigures> RefreshOwnProcess() override {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof(counters);
    if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof(counters))) {
      return std::nullopt;
    }
    ProcessFigures figures;
    figures.resident_bytes = counters.WorkingSetSize;
    const std::optional<ProcessTimes> now = ReadProcessTimes();
    if (now && previous_process_ && now->wall > previous_process_->wall &&
        now->cpu >= previous_process_->cpu) {
      figures.cpu_percent =
          static_cast<float>(100.0 * static_cast<double>(now->cpu - previous_process_->cpu) /
                             static_cast<double>(now->wall - previous_process_->wall));
    }
    if (now) previous_process_ = now;
    return figures;
  }

  std::uint32_t LogicalCpuCount() override {
    const DWORD count = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return count == 0 ? 1 : count;
  }

  std::vector<Volume> ListVolumes() override {
    std::vector<Volume> volumes;
    wchar_t name[MAX_PATH + 1];
    HANDLE search = ::FindFirstVolumeW(name, MAX_PATH + 1);
    if (search == INVALID_HANDLE_VALUE) return volumes;
    do {
      Volume volume;
      volume.mount_paths = MountPathsOf(name);
      // The type through a mount path where there is one: every system
      // answers for "C:\\", not all for a volume name.
      std::optional<std::wstring> mount;
      if (!volume.mount_paths.empty()) {
        Result<std::wstring> wide = windows::WideFromUtf8(volume.mount_paths.front());
        if (wide.has_value()) mount = std::move(wide).value();
      }
      volume.type = DriveTypeOf(::GetDriveTypeW(mount ? mount->c_str() : name));
      ULARGE_INTEGER available, total, free;
      if (::GetDiskFreeSpaceExW(name, &available, &total, &free)) {
        volume.total_bytes = total.QuadPart;
        volume.free_bytes = free.QuadPart;
      }
      volumes.push_back(std::move(volume));
    } while (::FindNextVolumeW(search, name, MAX_PATH + 1));
    ::FindVolumeClose(search);
    return volumes;
  }

  std::optional<std::string> HostName() override {
    DWORD units = 0;
    ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &units);
    if (units == 0) return std::nullopt;
    std::wstring name(units, L'\0');
    if (!::GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &units)) {
      return std::nullopt;
    }
    name.resize(units);
    Result<std::string> text = windows::Utf8FromWide(name);
    if (!text.has_value()) return std::nullopt;
    return std::move(text).value();
  }

  OsFacts OsVersionFacts() override {
    OsFacts facts;
    facts.family = OsFamily::kWindows;
    if (std::optional<std::wstring> build = RegistryText(L"CurrentBuildNumber")) {
      Result<std::string> text = windows::Utf8FromWide(*build);
      if (text.has_value()) facts.kernel_version = std::move(text).value();
    }
    facts.major_version = RegistryNumber(L"CurrentMajorVersionNumber");
    return facts;
  }

  std::optional<std::uint32_t> PhysicalCoreCount() override {
    DWORD bytes = 0;
    ::GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &bytes);
    if (bytes == 0) return std::nullopt;
    std::vector<std::uint8_t> buffer(bytes);
    auto* first = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data());
    if (!::GetLogicalProcessorInformationEx(RelationProcessorCore, first, &bytes)) {
      return std::nullopt;
    }
    std::uint32_t cores = 0;
    for (DWORD offset = 0; offset < bytes;) {
      const auto* entry =
          reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data() + offset);
      if (entry->Size == 0) break;
      if (entry->Relationship == RelationProcessorCore) ++cores;
      offset += entry->Size;
    }
    if (cores == 0) return std::nullopt;
    return cores;
  }

  std::uint64_t MillisSinceBoot() override { return ::GetTickCount64(); }

 private:
  std::optional<MachineTimes> previous_machine_;
  std::optional<ProcessTimes> previous_process_;
};

}  // namespace

std::unique_ptr<SystemInfo> NewSystemInfo() { return std::make_unique<WindowsSystemInfo>(); }

}  // namespace quenlow
