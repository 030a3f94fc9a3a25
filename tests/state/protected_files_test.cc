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

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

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

class ProtectedFilesTest : public ::testing::Test {
 protected:
  ProtectedFiles& files_ = DefaultProtectedFiles();
  TempDir dir_;
};

TEST_F(ProtectedFilesTest, DirectoryGetsOwnerOnlyAccess) {
  ::chmod(dir_.path().c_str(), 0755);
  ASSERT_TRUE(files_.ensure_state_directory(dir_.path().string()).has_value());
  EXPECT_EQ(ModeOf(dir_.path().string()), 0700u);
}

TEST_F(ProtectedFilesTest, DirectoryChecksRefuseLinksFilesAndMissingPaths) {
  fs::create_directory(dir_.path() / "real");
  fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "link");
  dir_.WriteFile("file", "x");
  ::chmod((dir_.path() / "real").c_str(), 0755);

  for (const char* name : {"link", "file"}) {
    auto status = files_.ensure_state_directory(dir_.Join(name));
    ASSERT_FALSE(status.has_value()) << name;
    EXPECT_EQ(status.error(), kNotLocalDirectoryMessage);
  }
  // The link's target was not touched.
  EXPECT_EQ(ModeOf(dir_.Join("real")), 0755u);

  auto missing = files_.ensure_state_directory(dir_.Join("missing"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
}

TEST_F(ProtectedFilesTest, ModesCreateKeepOrEmptyTheContent) {
  struct Case {
    ProtectedOpenMode mode;
    bool creates;
    const char* content_after_open;
  } cases[] = {
      {ProtectedOpenMode::kRead, false, "old"},
      {ProtectedOpenMode::kReplace, true, ""},
      {ProtectedOpenMode::kAppend, true, "old"},
      {ProtectedOpenMode::kLock, true, "old"},
  };
  for (const auto& c : cases) {
    std::string fresh = dir_.Join("fresh");
    fs::remove(fresh);
    auto created = files_.open_protected_file(fresh, c.mode);
    EXPECT_EQ(created.has_value(), c.creates);
    if (created.has_value()) {
      EXPECT_EQ(ModeOf(fresh), 0600u);
    } else {
      EXPECT_EQ(created.error(), "No such file or directory (os error 2)");
    }

    std::string existing = dir_.WriteFile("existing", "old");
    ::chmod(existing.c_str(), 0644);
    auto opened = files_.open_protected_file(existing, c.mode);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(ModeOf(existing), 0600u);
    EXPECT_EQ(ReadWholeFile(existing), c.content_after_open);
  }
}

TEST_F(ProtectedFilesTest, OpenIfPresentTellsAbsenceFromFailure) {
  auto missing = files_.open_protected_file_if_present(dir_.Join("quenlow.log"));
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, nullptr);

  std::string path = dir_.WriteFile("quenlow.log", "line\n");
  ::chmod(path.c_str(), 0644);
  auto present = files_.open_protected_file_if_present(path);
  ASSERT_TRUE(present.has_value());
  ASSERT_NE(*present, nullptr);
  EXPECT_EQ(*(*present)->Size(), 5u);
  EXPECT_EQ(ModeOf(path), 0600u);

  fs::create_hard_link(path, dir_.path() / "second-name");
  auto linked = files_.open_protected_file_if_present(path);
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), kNotSingleLinkFileMessage);
  EXPECT_FALSE(files_.open_protected_file_if_present(dir_.Join("quenlow.log/x")).has_value());
}

TEST_F(ProtectedFilesTest, AppendWritesAtTheEndAndReplaceFromTheStart) {
  std::string path = dir_.WriteFile("log", "one\n");
  {
    auto file = files_.open_protected_file(path, ProtectedOpenMode::kAppend);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE((*file)->Write(Bytes("two\n")).has_value());
    ASSERT_TRUE((*file)->Sync().has_value());
    ASSERT_TRUE((*file)->Close().has_value());
  }
  EXPECT_EQ(ReadWholeFile(path), "one\ntwo\n");
  {
    auto file = files_.open_protected_file(path, ProtectedOpenMode::kReplace);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE((*file)->Write(Bytes("new")).has_value());
  }
  EXPECT_EQ(ReadWholeFile(path), "new");

  auto file = files_.open_protected_file(path, ProtectedOpenMode::kRead);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*(*file)->Size(), 3u);
  EXPECT_EQ(ReadAll(**file), "new");
  ASSERT_TRUE((*file)->Close().has_value());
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

  for (const char* name : {"symlink", "dangling", "hardlink", "directory", "fifo"}) {
    for (auto mode : {ProtectedOpenMode::kRead, ProtectedOpenMode::kReplace,
                      ProtectedOpenMode::kAppend, ProtectedOpenMode::kLock}) {
      if (std::string(name) == "directory" && mode != ProtectedOpenMode::kRead) continue;
      auto file = files_.open_protected_file(dir_.Join(name), mode);
      ASSERT_FALSE(file.has_value()) << name;
      EXPECT_EQ(file.error(), kNotSingleLinkFileMessage) << name;
    }
  }
  EXPECT_EQ(ReadWholeFile(target), "keep");
  EXPECT_EQ(ModeOf(target), 0644u);
  EXPECT_FALSE(fs::exists(dir_.path() / "nowhere"));
}

TEST_F(ProtectedFilesTest, DirectoryInWritingModesIsAnOsError) {
  fs::create_directory(dir_.path() / "directory");
  auto file = files_.open_protected_file(dir_.Join("directory"), ProtectedOpenMode::kReplace);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), "Is a directory (os error 21)");
}

TEST_F(ProtectedFilesTest, LockWithoutWaitingIsRefusedWhileHeld) {
  std::string path = dir_.Join("state.lock");
  auto first = files_.open_protected_file(path, ProtectedOpenMode::kLock);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE((*first)->Lock(LockWait::kFailImmediately).has_value());

  auto second = files_.open_protected_file(path, ProtectedOpenMode::kLock);
  ASSERT_TRUE(second.has_value());
  auto refused = (*second)->Lock(LockWait::kFailImmediately);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "Resource temporarily unavailable (os error 11)");

  first->reset();  // closing releases the lock
  EXPECT_TRUE((*second)->Lock(LockWait::kFailImmediately).has_value());
}

TEST_F(ProtectedFilesTest, WaitingLockWaitsForTheHolder) {
  std::string path = dir_.Join("quenlow.log.lock");
  auto holder = files_.open_protected_file(path, ProtectedOpenMode::kLock);
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE((*holder)->Lock(LockWait::kWait).has_value());

  std::atomic<bool> released{false};
  std::atomic<bool> acquired_before_release{false};
  std::thread waiter([&] {
    auto file = files_.open_protected_file(path, ProtectedOpenMode::kLock);
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE((*file)->Lock(LockWait::kWait).has_value());
    if (!released.load()) acquired_before_release = true;
  });
  // Give the waiter a chance to block; correctness does not depend on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  released = true;
  holder->reset();
  waiter.join();
  EXPECT_FALSE(acquired_before_release.load());
}

TEST_F(ProtectedFilesTest, DescriptorsAreNotInheritedByChildren) {
  std::string path = dir_.Join("state.lock");
  auto file = files_.open_protected_file(path, ProtectedOpenMode::kLock);
  ASSERT_TRUE(file.has_value());
  int checked = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(entry.path(), ec) != fs::path(path)) continue;
    int fd = std::stoi(entry.path().filename().string());
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ++checked;
  }
  EXPECT_EQ(checked, 1);
}

TEST_F(ProtectedFilesTest, ExistenceQueries) {
  dir_.WriteFile("file", "");
  fs::create_symlink(dir_.path() / "nowhere", dir_.path() / "dangling");
  EXPECT_TRUE(*files_.EntryExists(dir_.Join("file")));
  EXPECT_TRUE(*files_.EntryExists(dir_.Join("dangling")));
  EXPECT_FALSE(*files_.EntryExists(dir_.Join("missing")));
  EXPECT_FALSE(files_.EntryExists(dir_.Join("file/below")).has_value());  // not a directory

  EXPECT_TRUE(files_.Exists(dir_.Join("file")));
  EXPECT_FALSE(files_.Exists(dir_.Join("dangling")));
  EXPECT_FALSE(files_.Exists(dir_.Join("missing")));
}

TEST_F(ProtectedFilesTest, RenameReplacesAndRemoveDeletes) {
  std::string from = dir_.WriteFile("a.new", "new");
  std::string to = dir_.WriteFile("a", "old");
  ASSERT_TRUE(files_.Rename(from, to).has_value());
  ASSERT_TRUE(files_.SyncDirectory(dir_.path().string()).has_value());
  EXPECT_EQ(ReadWholeFile(to), "new");
  EXPECT_FALSE(fs::exists(from));
  ASSERT_TRUE(files_.Remove(to).has_value());
  EXPECT_FALSE(fs::exists(to));
  EXPECT_FALSE(files_.Remove(to).has_value());
  EXPECT_FALSE(files_.Rename(from, to).has_value());
  EXPECT_FALSE(files_.SyncDirectory(dir_.Join("missing")).has_value());
}

}  // namespace
}  // namespace quenlow
