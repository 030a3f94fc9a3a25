#include "platform/posix/proc_text.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace quenlow::linux_text {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (IsBlank(text.front()) || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\n' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Splits off the next line (without its line feed).
std::string_view NextLine(std::string_view& text) {
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  return line;
}

// Splits off the next blank-separated field; empty at the end.
std::string_view NextField(std::string_view& text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  std::size_t end = 0;
  while (end < text.size() && !IsBlank(text[end])) ++end;
  std::string_view field = text.substr(0, end);
  text.remove_prefix(end);
  return field;
}

std::optional<std::uint64_t> ParseUnsigned(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// mountinfo escapes blanks, tabs, line feeds and backslashes as \ooo.
std::string DecodeOctalEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() &&
        std::all_of(text.begin() + i + 1, text.begin() + i + 4,
                    [](char c) { return c >= '0' && c <= '7'; })) {
      const int value = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
      if (value <= 0xff) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<MountEntry> ParseMountLine(std::string_view line) {
  // id parent major:minor root mount-point options [optional fields...] - type source super-options
  NextField(line);  // mount id
  NextField(line);  // parent id
  const std::string_view device = NextField(line);
  NextField(line);  // root within the file system
  const std::string_view mount_point = NextField(line);
  NextField(line);  // mount options
  for (;;) {
    const std::string_view field = NextField(line);
    if (field.empty()) return std::nullopt;
    if (field == "-") break;
  }
  const std::string_view fs_type = NextField(line);
  const std::string_view source = NextField(line);
  const std::size_t colon = device.find(':');
  if (colon == std::string_view::npos || mount_point.empty() || fs_type.empty()) {
    return std::nullopt;
  }
  auto major = ParseUnsigned(device.substr(0, colon));
  auto minor = ParseUnsigned(device.substr(colon + 1));
  constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  if (!major || !minor || *major > kMax32 || *minor > kMax32) return std::nullopt;
  MountEntry entry;
  entry.major = static_cast<std::uint32_t>(*major);
  entry.minor = static_cast<std::uint32_t>(*minor);
  entry.mount_point = DecodeOctalEscapes(mount_point);
  entry.fs_type = std::string(fs_type);
  entry.source = DecodeOctalEscapes(source);
  return entry;
}

}  // namespace

std::optional<CpuTimes> ParseProcStatCpu(std::string_view text) {
  std::string_view line = NextLine(text);
  if (NextField(line) != "cpu") return std::nullopt;
  // user nice system idle iowait irq softirq steal [guest guest_nice]
  std::uint64_t fields[8] = {};
  int count = 0;
  for (; count < 8; ++count) {
    const std::string_view field = NextField(line);
    if (field.empty()) break;
    auto value = ParseUnsigned(field);
    if (!value) return std::nullopt;
    fields[count] = *value;
  }
  if (count < 4) return std::nullopt;  // user, nice, system and idle exist on every kernel
  CpuTimes times;
  times.idle = SaturatingAdd(fields[3], fields[4]);
  for (std::uint64_t value : fields) times.total = SaturatingAdd(times.total, value);
  return times;
}

float CpuUsagePercent(const CpuTimes& before, const CpuTimes& after) {
  if (after.total <= before.total) return 0;
  const double total = static_cast<double>(after.total - before.total);
  // iowait may step backwards on some kernels: an idle delta below 0 counts as 0.
  const double idle =
      after.idle > before.idle ? static_cast<double>(after.idle - before.idle) : 0.0;
  const double busy = std::clamp((total - idle) * 100.0 / total, 0.0, 100.0);
  return static_cast<float>(busy);
}

MeminfoFigures ParseMeminfo(std::string_view text) {
  MeminfoFigures figures;
  while (!text.empty() && !(figures.total_bytes && figures.available_bytes)) {
    std::string_view line = NextLine(text);
    const std::string_view key = NextField(line);
    std::optional<std::uint64_t>* target = nullptr;
    if (key == "MemTotal:") {
      target = &figures.total_bytes;
    } else if (key == "MemAvailable:") {
      target = &figures.available_bytes;
    } else {
      continue;
    }
    auto kib = ParseUnsigned(NextField(line));
    if (!kib || NextField(line) != "kB") continue;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    *target = *kib > kMax / 1024 ? kMax : *kib * 1024;
  }
  return figures;
}

std::optional<std::uint64_t> ParseStatmResidentPages(std::string_view text) {
  NextField(text);  // size
  return ParseUnsigned(TrimBlanks(NextField(text)));
}

std::vector<MountEntry> ParseMountinfo(std::string_view text) {
  std::vector<MountEntry> mounts;
  while (!text.empty()) {
    auto entry = ParseMountLine(NextLine(text));
    if (entry) mounts.push_back(std::move(*entry));
  }
  return mounts;
}

std::optional<std::string> ParseOsReleaseVersionId(std::string_view text) {
  std::optional<std::string> version;
  while (!text.empty()) {
    const std::string_view line = TrimBlanks(NextLine(text));
    constexpr std::string_view kKey = "VERSION_ID=";
    if (line.substr(0, kKey.size()) != kKey) continue;
    std::string_view value = line.substr(kKey.size());
    std::string unquoted;
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      const char quote = value.front();
      value = value.substr(1, value.size() - 2);
      for (std::size_t i = 0; i < value.size(); ++i) {
        // Inside double quotes a backslash escapes the next character.
        if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
        unquoted.push_back(value[i]);
      }
    } else {
      unquoted = std::string(value);
    }
    version = unquoted.empty() ? std::nullopt : std::optional<std::string>(unquoted);
  }
  return version;
}

std::optional<ProcessLink> ParseProcStatLink(std::string_view text) {
  const std::size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  text.remove_prefix(close + 1);
  const std::string_view state = NextField(text);
  const std::optional<std::uint64_t> parent = ParseUnsigned(NextField(text));
  if (state.size() != 1 || !parent.has_value()) return std::nullopt;
  return ProcessLink{state.front(), *parent};
}

std::optional<std::uint64_t> ParseDecimal(std::string_view text) {
  return ParseUnsigned(TrimBlanks(text));
}

}  // namespace quenlow::linux_text
