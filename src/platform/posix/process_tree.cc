#include "platform/posix/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/posix/proc_text.h"

namespace quenlow::posix {
namespace {

// Enough rounds for any tree that is not forking as fast as it is stopped;
// a tree that still grows after them is killed as far as it was seen.
constexpr int kMaxStopRounds = 64;

std::optional<pid_t> PidOfName(std::string_view name) {
  pid_t pid = 0;
  auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (error != std::errc() || end != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

// The stat line of one process; empty when it is gone. /proc files are read
// with one read: the kernel produces the whole line at once.
std::string ReadStat(int proc_fd, std::string_view name) {
  std::string path = std::string(name) + "/stat";
  int fd = ::openat(proc_fd, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buffer[1024];
  ssize_t n;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

struct ProcessEntry {
  pid_t parent;
  bool zombie;
};

// Every process of the system with its parent.
std::unordered_map<pid_t, ProcessEntry> ReadProcesses() {
  std::unordered_map<pid_t, ProcessEntry> processes;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return processes;
  while (const dirent* entry = ::readdir(proc)) {
    std::optional<pid_t> pid = PidOfName(entry->d_name);
    if (!pid.has_value()) continue;
    std::optional<linux_text::ProcessLink> link =
        linux_text::ParseProcStatLink(ReadStat(::dirfd(proc), entry->d_name));
    if (!link.has_value()) continue;
    processes[*pid] = ProcessEntry{static_cast<pid_t>(link->parent), link->state == 'Z'};
  }
  ::closedir(proc);
  return processes;
}

std::set<pid_t> DescendantsOf(const std::unordered_map<pid_t, ProcessEntry>& processes,
                              pid_t root) {
  std::unordered_multimap<pid_t, pid_t> children;
  for (const auto& [pid, entry] : processes) children.emplace(entry.parent, pid);
  std::set<pid_t> found;
  std::vector<pid_t> pending{root};
  while (!pending.empty()) {
    pid_t parent = pending.back();
    pending.pop_back();
    auto [first, last] = children.equal_range(parent);
    for (auto it = first; it != last; ++it) {
      if (found.insert(it->second).second) pending.push_back(it->second);
    }
  }
  return found;
}

}  // namespace

void KillDescendants(pid_t root) {
  std::set<pid_t> stopped;
  for (int round = 0; round < kMaxStopRounds; ++round) {
    bool grew = false;
    for (pid_t pid : DescendantsOf(ReadProcesses(), root)) {
      if (stopped.insert(pid).second) {
        ::kill(pid, SIGSTOP);
        grew = true;
      }
    }
    if (!grew) break;
  }
  for (pid_t pid : stopped) ::kill(pid, SIGKILL);
}

std::vector<OwnChild> OwnChildren() {
  const pid_t self = ::getpid();
  std::vector<OwnChild> children;
  for (const auto& [pid, entry] : ReadProcesses()) {
    if (entry.parent == self) children.push_back(OwnChild{pid, entry.zombie});
  }
  return children;
}

}  // namespace quenlow::posix
