#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "state/local_action_log.h"
#include "state/queue_test_support.h"
#include "support/fault_injecting_files.h"
#include "support/test_support.h"

namespace quenlow {
namespace {

namespace fs = std::filesystem;
using testing::FailCall;
using testing::FaultInjectingFiles;
using testing::FileOp;
using testing::PowerCutMode;
using testing::ReadWholeFile;
using testing::TempDir;

ActionLogEntry JobStarted() {
  return {.action = "job.started",
          .asset_id = "A1",
          .outcome = "executing",
          .at_unix_ms = 42,
          .job_id = "J1",
          .verb = "inventory.collect",
          .reason = std::nullopt};
}

ActionLogEntry Collection(std::string reason = "r") {
  return {.action = "collection.completed",
          .asset_id = "A1",
          .outcome = "succeeded",
          .at_unix_ms = 7,
          .job_id = std::nullopt,
          .verb = std::nullopt,
          .reason = std::move(reason)};
}

const char kJobStartedLine[] =
    "at_unix_ms=42 action=job.started asset_id=A1 job_id=J1 verb=inventory.collect "
    "outcome=executing reason=-\n";

mode_t ModeOf(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// A file of `size` bytes whose first bytes name it, for rotation checks.
void PresizedFile(const fs::path& path, std::uintmax_t size, const std::string& marker) {
  std::ofstream(path, std::ios::binary) << marker;
  fs::resize_file(path, size);
}

TEST(ActionLogLineTest, FormatsTheFieldsInOrder) {
  EXPECT_EQ(FormatActionLogLine(JobStarted()), kJobStartedLine);

  ActionLogEntry entry = Collection("");
  entry.at_unix_ms = -1'700'000'000'000;
  entry.job_id = "";
  EXPECT_EQ(FormatActionLogLine(entry),
            "at_unix_ms=-1700000000000 action=collection.completed asset_id=A1 job_id= verb=- "
            "outcome=succeeded reason=\n");
}

TEST(ActionLogLineTest, EscapesEveryCharacterThatIsNotPlainPrintableAscii) {
  struct Case {
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"plain text, with: spaces ~!", "plain text, with: spaces ~!"},
      {"-", "-"},
      {"line\nfeed", "line\\nfeed"},
      {"tab\tcr\r", "tab\\tcr\\r"},
      {"\"quoted\" it's a\\b", "\\\"quoted\\\" it\\'s a\\\\b"},
      {std::string("nul\0x", 5), "nul\\u{0}x"},
      {"\x01\x1f\x7f", "\\u{1}\\u{1f}\\u{7f}"},
      {"caf\xC3\xA9", "caf\\u{e9}"},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\\u{20ac} \\u{1f600}"},
      {"\xEF\xBB\xBF\xC2\x85", "\\u{feff}\\u{85}"},
      // Bytes that are not UTF-8 count as one replacement character each.
      {"a\xFF"
       "b\xC3",
       "a\\u{fffd}b\\u{fffd}"},
      {"\xED\xA0\x80", "\\u{fffd}\\u{fffd}\\u{fffd}"},
      {"\xC0\xAF", "\\u{fffd}\\u{fffd}"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendActionLogValue(c.value, out);
    EXPECT_EQ(out, c.written) << c.value;
  }
}

TEST(ActionLogLineTest, KeepsTheFirst512CharactersBeforeEscaping) {
  struct Case {
    std::string value;
    std::string written;
  };
  std::string e_acute_600;
  std::string e_acute_512_written;
  for (int i = 0; i < 600; ++i) e_acute_600 += "\xC3\xA9";
  for (int i = 0; i < 512; ++i) e_acute_512_written += "\\u{e9}";
  const Case cases[] = {
      {std::string(600, 'a'), std::string(512, 'a')},
      {std::string(512, 'a'), std::string(512, 'a')},
      {std::string(511, 'a') + "\n\n", std::string(511, 'a') + "\\n"},
      {std::string(600, '\''),
       [] {
         std::string s;
         for (int i = 0; i < 512; ++i) s += "\\'";
         return s;
       }()},
      {e_acute_600, e_acute_512_written},
      {std::string(600, '\xFF'),
       [] {
         std::string s;
         for (int i = 0; i < 512; ++i) s += "\\u{fffd}";
         return s;
       }()},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendActionLogValue(c.value, out);
    EXPECT_EQ(out, c.written);
  }

  // Every value is cut, not only the reason.
  ActionLogEntry entry = Collection(std::string(600, 'r'));
  entry.action = std::string(600, 'x');
  const std::string line = FormatActionLogLine(entry);
  EXPECT_NE(line.find(" action=" + std::string(512, 'x') + " asset_id="), std::string::npos);
  EXPECT_TRUE(line.ends_with(" reason=" + std::string(512, 'r') + "\n"));
}

TEST(ActionLogLineTest, FlushesOnlyJobAndEnrollmentActions) {
  for (const char* action : {"job.started", "job.finished", "enrollment.started", "job."}) {
    EXPECT_TRUE(ActionLogLineIsFlushed(action)) << action;
  }
  for (const char* action : {"collection.completed", "runtime.started", "jobs.x", "job",
                             "enrollment", "transport.job.x", ""}) {
    EXPECT_FALSE(ActionLogLineIsFlushed(action)) << action;
  }
}

TEST(LocalActionLogTest, LogPathIsTheStateDirectoryJoinedWithTheLogName) {
  EXPECT_EQ(ActionLogPath("/var/lib/quenlow"), "/var/lib/quenlow/quenlow.log");
}

TEST(LocalActionLogTest, FirstAppendCreatesProtectedLogAndLockFiles) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string log = ActionLogPath(dir.path());

  ASSERT_TRUE(LocalActionLog::append(DefaultProtectedFiles(), log, JobStarted()).has_value());
  ASSERT_TRUE(LocalActionLog::append(DefaultProtectedFiles(), log, Collection()).has_value());

  EXPECT_EQ(ReadWholeFile(log),
            std::string(kJobStartedLine) +
                "at_unix_ms=7 action=collection.completed asset_id=A1 job_id=- verb=- "
                "outcome=succeeded reason=r\n");
  EXPECT_EQ(ReadWholeFile(dir.Join("quenlow.log.lock")), "");
  EXPECT_EQ(ModeOf(log), 0600u);
  EXPECT_EQ(ModeOf(dir.Join("quenlow.log.lock")), 0600u);
  EXPECT_EQ(ModeOf(dir.path()), 0700u);
}

TEST(LocalActionLogTest, CreatesMissingDirectoriesAndProtectsTheLast) {
  TempDir dir;
  const fs::path nested = dir.path() / "a" / "b";

  ASSERT_TRUE(LocalActionLog::append(DefaultProtectedFiles(), ActionLogPath(nested), Collection())
                  .has_value());

  EXPECT_TRUE(fs::exists(nested / "quenlow.log"));
  EXPECT_EQ(ModeOf(nested), 0700u);
}

// A holder of the opened state directory (the store) logs through it: the
// line lands in that directory even after its path was swapped for a link.
TEST(LocalActionLogTest, AppendsThroughAnOpenedDirectory) {
  TempDir dir;
  TempDir elsewhere;
  const fs::path state = dir.path() / "state";
  fs::create_directory(state);
  auto directory = DefaultProtectedFiles().ensure_state_directory(state.string());
  ASSERT_TRUE(directory.has_value());
  fs::rename(state, dir.path() / "moved");
  fs::create_directory_symlink(elsewhere.path(), state);

  ASSERT_TRUE(LocalActionLog::append(**directory, JobStarted()).has_value());

  EXPECT_EQ(ReadWholeFile(dir.path() / "moved" / "quenlow.log"), kJobStartedLine);
  EXPECT_TRUE(fs::exists(dir.path() / "moved" / "quenlow.log.lock"));
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
}

// Derived names fall back to "quenlow.log" when the log's own name is not
// valid Unicode.
TEST(LocalActionLogTest, DerivedNamesFallBackWhenTheLogNameIsNotUnicode) {
  TempDir dir;
  const std::string log = dir.Join("bad\xFF.log");

  ASSERT_TRUE(LocalActionLog::append(DefaultProtectedFiles(), log, Collection()).has_value());

  EXPECT_TRUE(fs::exists(log));
  EXPECT_TRUE(fs::exists(dir.path() / "quenlow.log.lock"));
}

TEST(LocalActionLogTest, RotatesOnlyAtTheThreshold) {
  constexpr std::uintmax_t kThreshold = 5'242'880;
  struct Case {
    std::string name;
    std::uintmax_t log_size;
    std::vector<int> existing_rotations;  // which of .1 .. .3 exist before
    bool rotates;
    std::vector<int> rotations_after;
  };
  const Case cases[] = {
      {"just below", kThreshold - 1, {1, 2, 3}, false, {1, 2, 3}},
      {"at the threshold", kThreshold, {1, 2, 3}, true, {1, 2, 3}},
      {"above the threshold", kThreshold + 100, {}, true, {1}},
      {"only .1 present", kThreshold, {1}, true, {1, 2}},
      // A gap at .2 is what a rotation cut short leaves: .3 is still to
      // be kept, and the rotation only shifts up to the gap.
      {".1 and .3 present", kThreshold, {1, 3}, true, {1, 2, 3}},
      {".2 and .3 present", kThreshold, {2, 3}, true, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string log = ActionLogPath(dir.path());
    PresizedFile(log, c.log_size, "current");
    for (int n : c.existing_rotations) {
      dir.WriteFile("quenlow.log." + std::to_string(n), "rotation " + std::to_string(n));
    }

    ASSERT_TRUE(LocalActionLog::append(DefaultProtectedFiles(), log, JobStarted()).has_value());

    std::vector<int> rotations_after;
    for (int n = 1; n <= 3; ++n) {
      if (fs::exists(dir.path() / ("quenlow.log." + std::to_string(n)))) {
        rotations_after.push_back(n);
      }
    }
    EXPECT_EQ(rotations_after, c.rotations_after);
    if (!c.rotates) {
      EXPECT_EQ(fs::file_size(log), c.log_size + sizeof kJobStartedLine - 1);
      continue;
    }
    EXPECT_EQ(ReadWholeFile(log), kJobStartedLine);
    EXPECT_EQ(fs::file_size(dir.path() / "quenlow.log.1"), c.log_size);
    EXPECT_TRUE(ReadWholeFile(dir.path() / "quenlow.log.1").starts_with("current"));
    // Each older rotation up to the first gap moved up by one; the oldest
    // was dropped only when there was no gap.
    int gap = 1;
    while (std::count(c.existing_rotations.begin(), c.existing_rotations.end(), gap)) ++gap;
    for (int n : c.existing_rotations) {
      const int now = n < gap ? n + 1 : n;
      if (now > 3) continue;
      EXPECT_EQ(ReadWholeFile(dir.path() / ("quenlow.log." + std::to_string(now))),
                "rotation " + std::to_string(n));
    }
  }
}

TEST(LocalActionLogTest, FlushesJobLinesAndTheirNamesButNotOtherLines) {
  TempDir dir;
  FaultInjectingFiles files(DefaultProtectedFiles());
  const std::string log = ActionLogPath(dir.path());

  ASSERT_TRUE(LocalActionLog::append(files, log, Collection()).has_value());
  EXPECT_EQ(std::count(files.calls().begin(), files.calls().end(), FileOp::kSync), 0);
  EXPECT_EQ(std::count(files.calls().begin(), files.calls().end(), FileOp::kSyncDirectory), 0);

  files.ClearCalls();
  ASSERT_TRUE(LocalActionLog::append(files, log, JobStarted()).has_value());
  const std::vector<FileOp>& calls = files.calls();
  auto write = std::find(calls.begin(), calls.end(), FileOp::kWrite);
  auto sync = std::find(calls.begin(), calls.end(), FileOp::kSync);
  auto close = std::find(sync, calls.end(), FileOp::kClose);
  ASSERT_NE(sync, calls.end());
  EXPECT_LT(write, sync);
  EXPECT_LT(sync, close);  // flushed before the call returns
  EXPECT_NE(std::find(calls.begin(), calls.end(), FileOp::kSyncDirectory), calls.end());
}

// A flushed line survives a power cut even when the log was created by an
// earlier, unflushed line or by a rotation just before.
TEST(LocalActionLogTest, AFlushedLineSurvivesAPowerCut) {
  for (bool rotated : {false, true}) {
    SCOPED_TRACE(rotated ? "after a rotation" : "in a new log");
    TempDir dir;
    const std::string log = ActionLogPath(dir.path());
    if (rotated) PresizedFile(log, 5'242'880, "full");
    FaultInjectingFiles files(DefaultProtectedFiles());
    files.TrackDirectory(dir.path());

    ASSERT_TRUE(LocalActionLog::append(files, log, Collection()).has_value());
    ASSERT_TRUE(LocalActionLog::append(files, log, JobStarted()).has_value());
    files.CutPower(PowerCutMode::kLoseUnsynced);

    EXPECT_NE(ReadWholeFile(log).find(kJobStartedLine), std::string::npos);
    if (rotated) {
      EXPECT_EQ(fs::file_size(dir.path() / "quenlow.log.1"), 5'242'880u);
    }
  }
}

TEST(LocalActionLogTest, RefusesLinkedFilesAndLeavesThemUntouched) {
  TempDir dir;
  const std::string outside = dir.WriteFile("outside", "keep\n");
  ::chmod(outside.c_str(), 0644);
  const fs::path state = dir.path() / "state";
  fs::create_directory(state);
  const std::string log = ActionLogPath(state);

  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string expected_error;
  };
  const std::string not_single_link(kNotSingleLinkFileMessage);
  const Case cases[] = {
      {"log is a hard link", [&] { fs::create_hard_link(outside, log); }, not_single_link},
      {"log is a symbolic link", [&] { fs::create_symlink(outside, log); }, not_single_link},
      {"lock is a symbolic link", [&] { fs::create_symlink(outside, state / "quenlow.log.lock"); },
       not_single_link},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(state)) fs::remove(entry.path());
    c.plant();

    Status appended = LocalActionLog::append(DefaultProtectedFiles(), log, JobStarted());

    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error(), c.expected_error);
    EXPECT_EQ(ReadWholeFile(outside), "keep\n");
    EXPECT_EQ(ModeOf(outside), 0644u);  // not re-permissioned
  }

  const fs::path linked_directory = dir.path() / "linked";
  fs::create_directory_symlink(state, linked_directory);
  Status appended = LocalActionLog::append(DefaultProtectedFiles(), ActionLogPath(linked_directory),
                                           Collection());
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error(), kNotLocalDirectoryMessage);

  const std::string under_a_file = (fs::path(outside) / "quenlow.log").string();
  appended = LocalActionLog::append(DefaultProtectedFiles(), under_a_file, Collection());
  ASSERT_FALSE(appended.has_value());
  EXPECT_NE(appended.error().find("(os error "), std::string::npos) << appended.error();
}

TEST(LocalActionLogTest, ReturnsFileFailures) {
  for (FileOp op :
       {FileOp::kCreateDirectories, FileOp::kEnsureDirectory, FileOp::kOpen, FileOp::kLock,
        FileOp::kSize, FileOp::kWrite, FileOp::kSync, FileOp::kSyncDirectory, FileOp::kClose}) {
    SCOPED_TRACE(testing::FileOpName(op));
    TempDir dir;
    const std::string log = ActionLogPath(dir.path());
    ASSERT_TRUE(LocalActionLog::append(DefaultProtectedFiles(), log, Collection()).has_value());
    FaultInjectingFiles files(DefaultProtectedFiles());
    files.SetPlan(FailCall(op));

    Status appended = LocalActionLog::append(files, log, JobStarted());

    EXPECT_TRUE(files.fault_injected());
    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error(), OsErrorText(EIO));
  }
}

TEST(LocalActionLogTest, ReturnsRotationFailures) {
  for (FileOp op : {FileOp::kEntryExists, FileOp::kRename}) {
    SCOPED_TRACE(testing::FileOpName(op));
    TempDir dir;
    const std::string log = ActionLogPath(dir.path());
    PresizedFile(log, 5'242'880, "full");
    dir.WriteFile("quenlow.log.3", "old");
    FaultInjectingFiles files(DefaultProtectedFiles());
    files.SetPlan(FailCall(op));

    Status appended = LocalActionLog::append(files, log, JobStarted());

    ASSERT_FALSE(appended.has_value());
    EXPECT_EQ(appended.error(), OsErrorText(EIO));
    EXPECT_EQ(fs::file_size(log), 5'242'880u);  // no line was added
  }
}

// The process dies at any step of a rotation (every call from that one on
// fails), optionally followed by a power cut; the next append must finish
// the rotation with every file kept: nothing dropped, nothing doubled.
TEST(LocalActionLogTest, ARotationCutShortAtAnyStepLosesNoFile) {
  const std::string full = "full log";
  const std::string rotations[] = {"rotation one", "rotation two", "rotation three"};
  int steps_reached = 0;
  for (bool power_cut : {false, true}) {
    for (int nth = 1;; ++nth) {
      SCOPED_TRACE("dies at call " + std::to_string(nth) + (power_cut ? ", then a power cut" : ""));
      TempDir dir;
      const std::string log = ActionLogPath(dir.path());
      PresizedFile(log, 5'242'880, full);
      for (int n = 1; n <= 3; ++n)
        dir.WriteFile("quenlow.log." + std::to_string(n), rotations[n - 1]);
      FaultInjectingFiles files(DefaultProtectedFiles());
      files.TrackDirectory(dir.path());
      files.SetPlan({.op = std::nullopt, .nth = nth, .error_code = EIO, .every_later_call = true});

      Status dying = LocalActionLog::append(files, log, Collection());
      if (!files.fault_injected()) {
        ASSERT_TRUE(dying.has_value());
        break;
      }
      ++steps_reached;
      ASSERT_FALSE(dying.has_value());
      if (power_cut) {
        files.CutPower(PowerCutMode::kLoseUnsynced);
      } else {
        files.ClearPlan();
      }
      ASSERT_TRUE(LocalActionLog::append(DefaultProtectedFiles(), log, JobStarted()).has_value());

      EXPECT_TRUE(ReadWholeFile(dir.path() / "quenlow.log.1").starts_with(full));
      EXPECT_EQ(ReadWholeFile(dir.path() / "quenlow.log.2"), rotations[0]);
      EXPECT_EQ(ReadWholeFile(dir.path() / "quenlow.log.3"), rotations[1]);
      // The new log holds this append's line, and the dying one's when it
      // got that far.
      const std::string current = ReadWholeFile(log);
      EXPECT_TRUE(current.ends_with(kJobStartedLine)) << current;
      EXPECT_LE(current.size(), FormatActionLogLine(Collection()).size() + sizeof kJobStartedLine);
      std::size_t files_now = 0;
      for (const auto& entry : fs::directory_iterator(dir.path())) {
        (void)entry;
        ++files_now;
      }
      EXPECT_EQ(files_now, 5u);  // the log, its lock and three rotations
    }
  }
  // Lock, size check, two existence checks, three moves, open, write, close.
  EXPECT_GE(steps_reached, 2 * 8);
}

// Another writer holds the lock: the append waits for it instead of failing.
TEST(LocalActionLogTest, ASecondWriterWaitsForTheLock) {
  TempDir dir;
  const std::string log = ActionLogPath(dir.path());
  ASSERT_TRUE(LocalActionLog::append(DefaultProtectedFiles(), log, Collection()).has_value());
  int held = ::open(dir.Join("quenlow.log.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(held);  // a fork shares the parent's lock until its copy is closed
    Status appended = LocalActionLog::append(DefaultProtectedFiles(), log, JobStarted());
    ::_exit(appended.has_value() ? 0 : 1);
  }
  // Give the child time to reach the lock; it cannot write while it is held.
  ::usleep(100'000);
  const std::string while_held = ReadWholeFile(log);
  ::close(held);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  EXPECT_EQ(while_held.find(kJobStartedLine), std::string::npos);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(ReadWholeFile(log).ends_with(kJobStartedLine));
}

}  // namespace
}  // namespace quenlow
