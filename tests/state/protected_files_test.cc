/*
 * Tests the default protected-file layer on the real file system: opening a state directory,
 * opening files in it by name, and locking, renaming and removing them. SetUp opens a temporary
 * directory through ensure_state_directory, and most tests then work through that handle while
 * checking content, mode and owner separately by path. Tests of refusals often check both the
 * error and that the entry, or the target of a link, kept its content and mode. Expected system
 * errors use Linux numbers and texts, and the tests that give entries to another user are skipped
 * unless run as root.
 */
#include "platform/protected_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/test_support.h"

namespace quenlow {
namespace {

namespace fs = std::filesystem;
using testing::ReadWholeFile;
using testing::TempDir;

// A user that is not the one running the tests.
constexpr uid_t kOtherUser = 65534;

// lstat reports on a link itself, not on its target. The mask drops the file type and keeps the
// permission and special bits, so a regular file with st_mode 0100600 gives 0600.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

uid_t OwnerOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

// The span only points into the text, so the text must outlive its use. The string literals passed
// in this file do.
std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reads until a count of zero, which marks the end of the file. The small buffer means that
// content longer than seven bytes takes several reads. A read error is recorded as a test failure
// and ends the loop, so it cannot run forever.
std::string ReadAll(ProtectedFile& file) {
  std::string text;
  std::uint8_t buffer[7];
  for (;;) {
    auto n = file.Read(buffer);
    EXPECT_TRUE(n.has_value());
    if (!n.has_value() || *n == 0) return text;
    text.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

// The directory handle is declared after the temporary directory and is therefore destroyed before
// it. files_ refers to the default implementation and is not owned here.
class ProtectedFilesTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may use directory_ without
  // checking it for null.
  void SetUp() override {
    auto opened = files_.ensure_state_directory(dir_.path().string());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    directory_ = std::move(opened).value();
  }

  ProtectedFiles& files_ = DefaultProtectedFiles();
  TempDir dir_;
  std::unique_ptr<ProtectedDirectory> directory_;
};

TEST_F(ProtectedFilesTest, DirectoryGetsOwnerOnlyAccess) {
  ::chmod(dir_.path().c_str(), 0755);
  // SetUp has already opened this directory once, so the mode is loosened first to make the
  // tightening visible. The trailing separator must not appear in the reported path.
  auto directory = files_.ensure_state_directory(dir_.path().string() + "/");
  ASSERT_TRUE(directory.has_value());
  EXPECT_EQ((*directory)->path(), dir_.path().string());
  EXPECT_EQ(ModeOf(dir_.path().string()), 0700u);
}

// A trailing separator or "." would make the kernel resolve a final link
// before the no-follow rule is applied.
TEST_F(ProtectedFilesTest, DirectoryChecksRefuseLinksFilesAndMissingPaths) {
  fs::create_directory(dir_.path() / "real");
  fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "link");
  dir_.WriteFile("file", "x");
  ::chmod((dir_.path() / "real").c_str(), 0755);

  // Each name ends at a link or a plain file once trailing separators and dots are dropped, and
  // all of them must give the same message.
  for (const char* name : {"link", "link/", "link//", "link/.", "link/./", "file", "file/"}) {
    auto directory = files_.ensure_state_directory(dir_.Join(name));
    ASSERT_FALSE(directory.has_value()) << name;
    EXPECT_EQ(directory.error(), kNotLocalDirectoryMessage) << name;
  }
  // The link's target was not touched.
  EXPECT_EQ(ModeOf(dir_.Join("real")), 0755u);

  // The directory itself must already exist; ensure_state_directory reports a missing one and does
  // not create it.
  auto missing = files_.ensure_state_directory(dir_.Join("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
  // A file in the middle of the path gives the system's own error, unlike a file as the last
  // component, which gives kNotLocalDirectoryMessage above.
  auto below_a_file = files_.ensure_state_directory(dir_.Join("file/below"));
  ASSERT_FALSE(below_a_file.has_value());
  EXPECT_EQ(below_a_file.error(), "Not a directory (os error 20)");

  // A real directory with a trailing separator is accepted, so the refusals above come from the
  // kind of entry and not from the separator.
  EXPECT_TRUE(files_.ensure_state_directory(dir_.Join("real/")).has_value());
}

TEST_F(ProtectedFilesTest, DirectoryOfAnotherUserIsRefusedAndLeftUnchanged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  const std::string theirs = dir_.Join("theirs");
  fs::create_directory(theirs);
  ASSERT_EQ(::chown(theirs.c_str(), kOtherUser, kOtherUser), 0);
  ::chmod(theirs.c_str(), 0777);

  // Root and mode 0777 would both permit access, so only the ownership rule can refuse here. Both
  // spellings must name the path without its trailing separator.
  for (const std::string& path : {theirs, theirs + "/"}) {
    auto directory = files_.ensure_state_directory(path);
    ASSERT_FALSE(directory.has_value()) << path;
    EXPECT_EQ(directory.error(), DirectoryNotOwnedMessage(theirs));
  }
  EXPECT_EQ(ModeOf(theirs), 0777u);
  EXPECT_EQ(OwnerOf(theirs), kOtherUser);
}

TEST_F(ProtectedFilesTest, ModesCreateKeepOrRefuseTheContent) {
  // What each mode does with a name that is absent (creates) and with one that is already there
  // (opens_existing).
  struct Case {
    ProtectedOpenMode mode;
    bool creates;
    bool opens_existing;
  } cases[] = {
      {ProtectedOpenMode::kRead, false, true},
      {ProtectedOpenMode::kCreateNew, true, false},
      {ProtectedOpenMode::kAppend, true, true},
      {ProtectedOpenMode::kLock, true, true},
  };
  for (const auto& c : cases) {
    // Removes what the previous mode created, so every mode starts with the name absent. Removing
    // a missing file is no error.
    fs::remove(dir_.path() / "fresh");
    auto created = directory_->open_protected_file("fresh", c.mode);
    EXPECT_EQ(created.has_value(), c.creates);
    if (created.has_value()) {
      EXPECT_EQ(ModeOf(dir_.Join("fresh")), 0600u);
      EXPECT_EQ(OwnerOf(dir_.Join("fresh")), ::geteuid());
    } else {
      EXPECT_EQ(created.error(), "No such file or directory (os error 2)");
    }

    // Rewritten for each mode and then given mode 0644, so that a successful open shows as a
    // change to 0600 and a refused one as no change.
    std::string existing = dir_.WriteFile("existing", "old");
    ::chmod(existing.c_str(), 0644);
    auto opened = directory_->open_protected_file("existing", c.mode);
    EXPECT_EQ(opened.has_value(), c.opens_existing);
    if (opened.has_value()) {
      EXPECT_EQ(ModeOf(existing), 0600u);
    } else {
      EXPECT_EQ(opened.error(), "File exists (os error 17)");
      EXPECT_EQ(ModeOf(existing), 0644u);
    }
    // Holds for all four modes: opening for append or lock must not truncate the file.
    EXPECT_EQ(ReadWholeFile(existing), "old");
  }
}

// A temporary is created, never adopted: whatever stands under its name
// (a file someone else may hold open, a link to elsewhere) is refused.
TEST_F(ProtectedFilesTest, CreateNewRefusesEveryExistingEntry) {
  std::string outside = dir_.WriteFile("outside", "keep");
  ::chmod(outside.c_str(), 0644);
  dir_.WriteFile("file", "planted");
  fs::create_symlink(outside, dir_.path() / "symlink");
  fs::create_symlink(dir_.path() / "nowhere", dir_.path() / "dangling");
  fs::create_hard_link(outside, dir_.path() / "hardlink");
  fs::create_directory(dir_.path() / "directory");

  // The dangling link matters most: its target does not exist, yet the name is taken. Following
  // the link would create "nowhere" outside the name that was asked for.
  for (const char* name : {"file", "symlink", "dangling", "hardlink", "directory"}) {
    auto file = directory_->open_protected_file(name, ProtectedOpenMode::kCreateNew);
    ASSERT_FALSE(file.has_value()) << name;
    EXPECT_EQ(file.error(), "File exists (os error 17)") << name;
  }
  EXPECT_EQ(ReadWholeFile(outside), "keep");
  EXPECT_EQ(ModeOf(outside), 0644u);
  EXPECT_EQ(ReadWholeFile(dir_.path() / "file"), "planted");
  EXPECT_FALSE(fs::exists(dir_.path() / "nowhere"));
}

TEST_F(ProtectedFilesTest, FilesOfAnotherUserAreRefusedAndLeftUntouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  for (const char* name : {"state-b.json", "state.lock", "quenlow.log", "quenlow.log.lock"}) {
    std::string path = dir_.WriteFile(name, "theirs");
    ASSERT_EQ(::chown(path.c_str(), kOtherUser, kOtherUser), 0);
    ::chmod(path.c_str(), 0666);
  }
  struct Case {
    const char* name;
    ProtectedOpenMode mode;
  } cases[] = {
      {"state-b.json", ProtectedOpenMode::kRead},     {"state.lock", ProtectedOpenMode::kLock},
      {"quenlow.log", ProtectedOpenMode::kAppend},    {"quenlow.log", ProtectedOpenMode::kRead},
      {"quenlow.log.lock", ProtectedOpenMode::kLock},
  };
  for (const auto& c : cases) {
    auto file = directory_->open_protected_file(c.name, c.mode);
    ASSERT_FALSE(file.has_value()) << c.name;
    // The message carries the full path, and the checks after it show that neither the mode nor
    // the content was changed before the refusal.
    EXPECT_EQ(file.error(), FileNotOwnedMessage(dir_.Join(c.name)));
    EXPECT_EQ(ModeOf(dir_.Join(c.name)), 0666u) << c.name;
    EXPECT_EQ(ReadWholeFile(dir_.path() / c.name), "theirs") << c.name;
  }
  // A file that is present but belongs to someone else must be an error. Reporting it as absent
  // would hide the problem from the caller.
  auto present = directory_->open_protected_file_if_present("quenlow.log");
  ASSERT_FALSE(present.has_value());
  EXPECT_EQ(present.error(), FileNotOwnedMessage(dir_.Join("quenlow.log")));
}

TEST_F(ProtectedFilesTest, OpenIfPresentTellsAbsenceFromFailure) {
  // Absence is a success that holds a null pointer, so callers have to check the result first and
  // the pointer second.
  auto missing = directory_->open_protected_file_if_present("quenlow.log");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, nullptr);

  std::string path = dir_.WriteFile("quenlow.log", "line\n");
  ::chmod(path.c_str(), 0644);
  auto present = directory_->open_protected_file_if_present("quenlow.log");
  ASSERT_TRUE(present.has_value());
  ASSERT_NE(*present, nullptr);
  EXPECT_EQ(*(*present)->Size(), 5u);
  EXPECT_EQ(ModeOf(path), 0600u);

  // The same file was accepted a moment ago. A second name raises its link count to two, and that
  // alone makes it refused.
  fs::create_hard_link(path, dir_.path() / "second-name");
  auto linked = directory_->open_protected_file_if_present("quenlow.log");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), kNotSingleLinkFileMessage);
}

TEST_F(ProtectedFilesTest, AppendWritesAtTheEndAndANewFileFromTheStart) {
  std::string path = dir_.WriteFile("log", "one\n");
  {
    // Opened with four bytes already present; the write must land after them and not over them.
    auto file = directory_->open_protected_file("log", ProtectedOpenMode::kAppend);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE((*file)->Write(Bytes("two\n")).has_value());
    ASSERT_TRUE((*file)->Sync().has_value());
    ASSERT_TRUE((*file)->Close().has_value());
  }
  EXPECT_EQ(ReadWholeFile(path), "one\ntwo\n");
  {
    auto file = directory_->open_protected_file("new", ProtectedOpenMode::kCreateNew);
    ASSERT_TRUE(file.has_value());
    // No explicit Close here: the handle is destroyed at the end of the block, and the content
    // must be complete after that.
    ASSERT_TRUE((*file)->Write(Bytes("new")).has_value());
  }
  EXPECT_EQ(ReadWholeFile(dir_.path() / "new"), "new");

  auto file = directory_->open_protected_file("new", ProtectedOpenMode::kRead);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*(*file)->Size(), 3u);
  EXPECT_EQ(ReadAll(**file), "new");
  ASSERT_TRUE((*file)->Close().has_value());
  // A closed file must report an error for later calls. Its descriptor number may by then belong
  // to another file, so it must not be used again.
  EXPECT_FALSE((*file)->Close().has_value());
  EXPECT_FALSE((*file)->Size().has_value());
}

TEST_F(ProtectedFilesTest, LinkedAndSpecialFilesAreRefusedAndLeftUntouched) {
  std::string target = dir_.WriteFile("target", "keep");
  ::chmod(target.c_str(), 0644);
  fs::create_symlink(target, dir_.path() / "symlink");
  fs::create_symlink(dir_.path() / "nowhere", dir_.path() / "dangling");
  fs::create_hard_link(target, dir_.path() / "hardlink");
  fs::create_directory(dir_.path() / "directory");
  ASSERT_EQ(::mkfifo(dir_.Join("fifo").c_str(), 0600), 0);

  // A plain open of a FIFO for reading waits for a writer, and there is none here, so a blocking
  // open would hang the test instead of failing it.
  for (const char* name : {"symlink", "dangling", "hardlink", "directory", "fifo"}) {
    for (auto mode :
         {ProtectedOpenMode::kRead, ProtectedOpenMode::kAppend, ProtectedOpenMode::kLock}) {
      // Opening a directory for writing fails in the system call itself, with a different error,
      // before the kind of file can be checked. Only kRead gets as far as this message.
      if (std::string(name) == "directory" && mode != ProtectedOpenMode::kRead) continue;
      auto file = directory_->open_protected_file(name, mode);
      ASSERT_FALSE(file.has_value()) << name;
      EXPECT_EQ(file.error(), kNotSingleLinkFileMessage) << name;
    }
  }
  EXPECT_EQ(ReadWholeFile(target), "keep");
  EXPECT_EQ(ModeOf(target), 0644u);
  // Append and lock modes create missing files, but must not do so through a dangling link.
  EXPECT_FALSE(fs::exists(dir_.path() / "nowhere"));
}

TEST_F(ProtectedFilesTest, DirectoryInWritingModesIsAnOsError) {
  fs::create_directory(dir_.path() / "directory");
  // The system's own error is passed on here, where kRead on a directory gives
  // kNotSingleLinkFileMessage.
  auto file = directory_->open_protected_file("directory", ProtectedOpenMode::kAppend);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), "Is a directory (os error 21)");
}

TEST_F(ProtectedFilesTest, NamesAreSingleComponents) {
  fs::create_directory(dir_.path() / "sub");
  // This file exists, so "sub/file" is refused for its form and not because nothing is there.
  dir_.WriteFile("sub/file", "x");
  const std::string invalid = "Invalid argument (os error 22)";
  for (const char* name : {"", ".", "..", "sub/file", "../x", "/etc/passwd"}) {
    SCOPED_TRACE(name);
    auto file = directory_->open_protected_file(name, ProtectedOpenMode::kRead);
    ASSERT_FALSE(file.has_value());
    EXPECT_EQ(file.error(), invalid);
    auto created = directory_->open_protected_file(name, ProtectedOpenMode::kAppend);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), invalid);
    // EntryExists can report the bad name as an error. Exists returns a plain bool, so for it a
    // bad name is simply false.
    EXPECT_FALSE(directory_->EntryExists(name).has_value());
    EXPECT_FALSE(directory_->Exists(name));
    EXPECT_FALSE(directory_->Remove(name).has_value());
    // Both ends of a rename are tried: first the bad name as the source, then as the target with
    // the existing "sub" as the source.
    EXPECT_FALSE(directory_->Rename(name, "moved").has_value());
    EXPECT_FALSE(directory_->Rename("sub", name).has_value());
  }
  EXPECT_EQ(ReadWholeFile(dir_.path() / "sub/file"), "x");
}

// Everything after the check goes through the opened directory: swapping
// the path for a link to another directory redirects nothing.
TEST_F(ProtectedFilesTest, FileWorkStaysInTheOpenedDirectory) {
  TempDir elsewhere;
  const fs::path state = dir_.path() / "state";
  const fs::path moved = dir_.path() / "moved";
  fs::create_directory(state);
  auto directory = files_.ensure_state_directory(state.string());
  ASSERT_TRUE(directory.has_value());
  // The swap has to come after the open. From here on the old path leads to the other directory,
  // while the handle still refers to the original one under its new name.
  fs::rename(state, moved);
  fs::create_directory_symlink(elsewhere.path(), state);

  {
    auto file = (*directory)->open_protected_file("a.new", ProtectedOpenMode::kCreateNew);
    ASSERT_TRUE(file.has_value()) << file.error();
    ASSERT_TRUE((*file)->Write(Bytes("data")).has_value());
    ASSERT_TRUE((*file)->Close().has_value());
  }
  ASSERT_TRUE((*directory)->Rename("a.new", "a").has_value());
  ASSERT_TRUE((*directory)->Sync().has_value());
  // Seen through the handle, the file is there; the next two checks confirm by path that it went
  // to the moved directory and that the link's target stayed empty.
  EXPECT_TRUE(*(*directory)->EntryExists("a"));
  EXPECT_EQ(ReadWholeFile(moved / "a"), "data");
  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  ASSERT_TRUE((*directory)->Remove("a").has_value());
  EXPECT_FALSE(fs::exists(moved / "a"));
}

TEST_F(ProtectedFilesTest, LockWithoutWaitingIsRefusedWhileHeld) {
  auto first = directory_->open_protected_file("state.lock", ProtectedOpenMode::kLock);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE((*first)->Lock(LockWait::kFailImmediately).has_value());

  // Both handles belong to one process, so the lock must be tied to the open file. A lock owned by
  // the process would let the second handle in.
  auto second = directory_->open_protected_file("state.lock", ProtectedOpenMode::kLock);
  ASSERT_TRUE(second.has_value());
  auto refused = (*second)->Lock(LockWait::kFailImmediately);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Resource temporarily unavailable (os error 11)");

  first->reset();  // closing releases the lock
  // The second handle was open all along and does not need to be reopened after the refusal.
  EXPECT_TRUE((*second)->Lock(LockWait::kFailImmediately).has_value());
}

TEST_F(ProtectedFilesTest, WaitingLockWaitsForTheHolder) {
  const char* name = "quenlow.log.lock";
  auto holder = directory_->open_protected_file(name, ProtectedOpenMode::kLock);
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE((*holder)->Lock(LockWait::kWait).has_value());

  // Set just before the holder lets go. A waiter that gets the lock while this is still false did
  // not wait.
  std::atomic<bool> released{false};
  std::atomic<bool> acquired_before_release{false};
  std::thread waiter([&] {
    auto file = directory_->open_protected_file(name, ProtectedOpenMode::kLock);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE((*file)->Lock(LockWait::kWait).has_value());
    if (!released.load()) acquired_before_release = true;
  });
  // Give the waiter a chance to block; correctness does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Must come before the reset. In the other order the waiter could get the lock and read false
  // although it had waited correctly.
  released = true;
  holder->reset();
  // Joining makes the flag final before it is read. Do not add a fatal assertion between starting
  // the thread and this line: returning early would destroy a joinable thread and end the program.
  waiter.join();
  EXPECT_FALSE(acquired_before_release.load());
}

TEST_F(ProtectedFilesTest, DescriptorsAreNotInheritedByChildren) {
  auto file = directory_->open_protected_file("state.lock", ProtectedOpenMode::kLock);
  ASSERT_TRUE(file.has_value());
  int checked = 0;
  // Linux lists the open descriptors of the process here as links named by number. The descriptor
  // used for this listing appears as well and is passed over by the path comparison.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    fs::path target = fs::read_symlink(entry.path(), ec);
    // The links show resolved paths, so the comparison needs a temporary directory whose own path
    // does not run through a link.
    if (target != dir_.path() / "state.lock" && target != dir_.path()) continue;
    int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
    ++checked;
  }
  // The exact count keeps the test from passing when the loop matches nothing.
  EXPECT_EQ(checked, 2);  // the directory and the file
}

TEST_F(ProtectedFilesTest, ExistenceQueries) {
  dir_.WriteFile("file", "");
  fs::create_symlink(dir_.path() / "nowhere", dir_.path() / "dangling");
  EXPECT_TRUE(*directory_->EntryExists("file"));
  // EntryExists asks about the name itself, so a dangling link counts. Exists follows the link and
  // finds nothing, which is why the two disagree below.
  EXPECT_TRUE(*directory_->EntryExists("dangling"));
  EXPECT_FALSE(*directory_->EntryExists("missing"));

  EXPECT_TRUE(directory_->Exists("file"));
  EXPECT_FALSE(directory_->Exists("dangling"));
  EXPECT_FALSE(directory_->Exists("missing"));
}

TEST_F(ProtectedFilesTest, RenameReplacesAndRemoveDeletes) {
  dir_.WriteFile("a.new", "new");
  dir_.WriteFile("a", "old");
  // The target already exists and is replaced in one step, without being removed first.
  ASSERT_TRUE(directory_->Rename("a.new", "a").has_value());
  ASSERT_TRUE(directory_->Sync().has_value());
  EXPECT_EQ(ReadWholeFile(dir_.path() / "a"), "new");
  EXPECT_FALSE(fs::exists(dir_.path() / "a.new"));
  ASSERT_TRUE(directory_->Remove("a").has_value());
  EXPECT_FALSE(fs::exists(dir_.path() / "a"));
  // Removing a missing name is an error and not a silent success, so callers that accept absence
  // must handle it themselves.
  EXPECT_EQ(directory_->Remove("a").error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(directory_->Rename("a.new", "a").has_value());
  fs::create_directory(dir_.path() / "sub");
  // The directory is empty, so the refusal is about its kind: Remove is for files only.
  EXPECT_FALSE(directory_->Remove("sub").has_value());
}

TEST_F(ProtectedFilesTest, CreateDirectoriesMakesMissingAncestorsOnly) {
  const fs::path nested = dir_.path() / "a" / "b";
  ASSERT_TRUE(files_.CreateDirectories(nested.string()).has_value());
  EXPECT_TRUE(fs::is_directory(nested));
  // Repeating the call on a complete path succeeds, so callers need not check for the directory
  // first.
  EXPECT_TRUE(files_.CreateDirectories(nested.string()).has_value());
  dir_.WriteFile("file", "");
  // A plain file in place of an ancestor cannot be passed through, and the call reports that as an
  // error.
  EXPECT_FALSE(files_.CreateDirectories(dir_.Join("file/below")).has_value());
}

}  // namespace
}  // namespace quenlow
