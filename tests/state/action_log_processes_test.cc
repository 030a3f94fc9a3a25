// Several processes append to one action log while it rotates at its real
// threshold: no line may be torn, lost, doubled or interleaved with
// another, and each process's lines keep their order.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "state/local_action_log.h"
#include "support/test_support.h"

namespace quenlow {
namespace {

namespace fs = std::filesystem;
using testing::ReadWholeFile;
using testing::TempDir;

constexpr int kProcesses = 8;
constexpr int kLinesPerProcess = 2'000;
constexpr int kRounds = 3;
// 16,000 lines of this length fill just over three times the rotation
// threshold, so every round rotates three times and drops nothing.
constexpr std::size_t kLineBytes = 1'100;

std::string Padded(int value, int width) {
  std::string digits = std::to_string(value);
  return std::string(width - digits.size(), '0') + digits;
}

ActionLogEntry EntryFor(int process, int index) {
  ActionLogEntry entry{.action = "test.append",
                       .asset_id = "proc-" + std::to_string(process),
                       .outcome = "written",
                       .at_unix_ms = 1'000'000 + index,  // same number of digits on every line
                       .job_id = Padded(index, 4),
                       .verb = std::string(500, 'v'),
                       .reason = ""};
  // Every line has the same length, so the padding is measured once.
  static const std::size_t reason_bytes = kLineBytes - FormatActionLogLine(entry).size();
  entry.reason = std::string(reason_bytes, 'r');
  return entry;
}

// Blocks until `start` reaches end of file, then appends this process's
// lines. Runs in a forked child: reports through its exit status only.
[[noreturn]] void AppendLines(const std::string& log, int process, int start) {
  char byte;
  while (::read(start, &byte, 1) < 0) {
  }
  ::close(start);
  for (int index = 0; index < kLinesPerProcess; ++index) {
    Status appended =
        LocalActionLog::append(DefaultProtectedFiles(), log, EntryFor(process, index));
    if (!appended.has_value()) {
      std::fprintf(stderr, "process %d line %d: %s\n", process, index, appended.error().c_str());
      ::_exit(2);
    }
  }
  ::_exit(0);
}

// Parses "asset_id=proc-<p> job_id=<i>" out of a line; false when absent.
bool ProcessAndIndex(const std::string& line, int& process, int& index) {
  const std::size_t asset = line.find(" asset_id=proc-");
  const std::size_t job = line.find(" job_id=");
  if (asset == std::string::npos || job == std::string::npos) return false;
  const char* p = line.data() + asset + 15;
  if (std::from_chars(p, line.data() + job, process).ec != std::errc()) return false;
  const char* q = line.data() + job + 8;
  return std::from_chars(q, q + 4, index).ec == std::errc();
}

// expected[process][index]: the exact text of each line.
using ExpectedLines = std::vector<std::vector<std::string>>;

ExpectedLines AllExpectedLines() {
  ExpectedLines expected(kProcesses);
  for (int process = 0; process < kProcesses; ++process) {
    for (int index = 0; index < kLinesPerProcess; ++index) {
      expected[process].push_back(FormatActionLogLine(EntryFor(process, index)));
    }
  }
  return expected;
}

void RunRound(const ExpectedLines& expected) {
  TempDir dir;
  const std::string log = ActionLogPath(dir.path());
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int process = 0; process < kProcesses; ++process) {
    pid_t child = ::fork();
    if (child == 0) {
      ::close(start[1]);
      AppendLines(log, process, start[0]);
    }
    if (child < 0) break;
    children.push_back(child);
  }
  ::close(start[0]);
  ::close(start[1]);  // every child starts now
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  ASSERT_EQ(children.size(), static_cast<std::size_t>(kProcesses)) << "fork failed";

  // Oldest first: .3, .2, .1, then the current log.
  std::vector<std::string> files;
  for (int n = 3; n >= 1; --n) files.push_back(log + "." + std::to_string(n));
  files.push_back(log);
  std::string all;
  for (const std::string& file : files) {
    ASSERT_TRUE(fs::exists(file)) << file;
    const std::uintmax_t size = fs::file_size(file);
    if (file != log) {
      // A log rotates at the first append that finds it at the threshold.
      EXPECT_GE(size, kActionLogRotationBytes) << file;
      EXPECT_LT(size, kActionLogRotationBytes + kLineBytes) << file;
    }
    EXPECT_EQ(size % kLineBytes, 0u) << file;
    all += ReadWholeFile(file);
  }
  EXPECT_FALSE(fs::exists(log + ".4"));

  std::vector<int> next_index(kProcesses, 0);
  std::size_t lines = 0;
  for (std::size_t begin = 0; begin < all.size();) {
    const std::size_t end = all.find('\n', begin);
    ASSERT_NE(end, std::string::npos) << "unterminated last line";
    const std::string line = all.substr(begin, end + 1 - begin);
    begin = end + 1;
    ++lines;
    int process = -1;
    int index = -1;
    ASSERT_TRUE(ProcessAndIndex(line, process, index)) << line;
    ASSERT_TRUE(process >= 0 && process < kProcesses && index < kLinesPerProcess) << line;
    ASSERT_EQ(index, next_index[process]) << "line out of order, lost or doubled: " << line;
    ASSERT_EQ(line, expected[process][index]);
    ++next_index[process];
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kProcesses * kLinesPerProcess));
  for (int process = 0; process < kProcesses; ++process) {
    EXPECT_EQ(next_index[process], kLinesPerProcess) << process;
  }
}

TEST(ActionLogProcessesTest, ConcurrentWritersWhileTheLogRotates) {
  const ExpectedLines expected = AllExpectedLines();
  ASSERT_EQ(expected[0][0].size(), kLineBytes);
  ASSERT_EQ(expected[kProcesses - 1][kLinesPerProcess - 1].size(), kLineBytes);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    RunRound(expected);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace quenlow
