// The state store against links, modes, owners and raw descriptors, the
// POSIX way (the Windows counterparts are in
// tests/platform/windows_platform_test.cc).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "base/json_limits.h"
#include "state/agent_state_codec.h"
#include "state/sample_state.h"
#include "state/state_directory.h"
#include "state/state_store.h"
#include "state/state_store_fixture.h"
#include "state/state_test_util.h"
#include "support/fault_injecting_files.h"
#include "support/test_support.h"

namespace quenlow {
namespace {

namespace fs = std::filesystem;
using testing::AtGeneration;
using testing::EnrolledState;
using testing::EnrollmentStore;
using testing::FaultInjectingFiles;
using testing::FileOp;
using testing::FullState;
using testing::OpenDirectory;
using testing::ReadWholeFile;
using testing::TempDir;
using testing::WriteStateFile;

TEST_F(StateStoreTest, DirectoryProblemsComeFirst) {
  auto missing = StateStore::open(files_, dir_.Join("missing"), false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  dir_.WriteFile("file", "");
  auto not_directory = StateStore::open(files_, dir_.Join("file"), true);
  ASSERT_FALSE(not_directory.has_value());
  EXPECT_EQ(not_directory.error(), kNotLocalDirectoryMessage);
}

// `state` with one padding event that makes its next commit's encoding
// exactly `bytes` long.
AgentState PaddedTo(AgentState state, std::size_t bytes) {
  state.pending_events.push_back({"pad", 0, EventKind::kAgentNotice, ""});
  AgentState next = state;
  ++next.generation;
  const std::size_t base = EncodeAgentState(next)->size();
  state.pending_events.back().body = std::string(bytes - base, 'p');
  return state;
}

TEST_F(StateStoreTest, WriteLimitIsExactlyTwelveMebibytes) {
  for (std::size_t size : {kStateFileLimit, kStateFileLimit + 1}) {
    TempDir dir;
    StateStore store =
        EnrollmentStore(files_, dir.path().string(), PaddedTo(EnrolledState(), size));
    auto status = store.commit();
    if (size == kStateFileLimit) {
      ASSERT_TRUE(status.has_value()) << status.error();
      EXPECT_EQ(fs::file_size(dir.path() / "state-b.json"), size);
      auto reader = StateStore::open(files_, dir.path().string(), false);
      ASSERT_TRUE(reader.has_value());
      EXPECT_EQ(reader->state(), store.state());
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error(), "state exceeds the safety limit");
      EXPECT_FALSE(fs::exists(dir.path() / "state-b.json.new"));
    }
  }
}

TEST_F(StateStoreTest, LinkedGenerationFilesAreSkipped) {
  WriteStateFile(dir_.path(), "state-b.json", AtGeneration(EnrolledState(), 5));
  WriteStateFile(dir_.path(), "elsewhere", AtGeneration(EnrolledState(), 8));
  fs::create_hard_link(PathOf("elsewhere"), PathOf("state-a.json"));
  EXPECT_EQ(LoadedGeneration(), 5u);

  fs::remove(PathOf("state-a.json"));
  fs::create_symlink(PathOf("elsewhere"), PathOf("state-a.json"));
  EXPECT_EQ(LoadedGeneration(), 5u);

  // A link as the only generation file counts as an existing, invalid one.
  fs::remove(PathOf("state-b.json"));
  auto store = Open(false);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error(), "no valid supported state generation remains");

  // A dangling link is not a generation file at all.
  fs::remove(PathOf("state-a.json"));
  fs::create_symlink(PathOf("nowhere"), PathOf("state-a.json"));
  store = Open(false);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error(), "agent is not enrolled");
}

// A leftover temporary is removed, never written through: a link to
// another file keeps that file as it was, and the commit goes on.
TEST_F(StateStoreTest, LinkedTemporaryIsReplacedAndItsTargetLeftUntouched) {
  for (bool hard : {true, false}) {
    TempDir dir;
    WriteStateFile(dir.path(), "state-b.json", AtGeneration(EnrolledState(), 1));
    std::string outside = dir.WriteFile("outside", "precious");
    if (hard) {
      fs::create_hard_link(outside, dir.path() / "state-a.json.new");
    } else {
      fs::create_symlink(outside, dir.path() / "state-a.json.new");
    }
    auto store = StateStore::open(files_, dir.path().string(), true);
    ASSERT_TRUE(store.has_value());
    auto status = store->transact([](AgentState& state) {
      state.next_event_sequence = 7;
      return Ok();
    });
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(ReadWholeFile(outside), "precious");
    EXPECT_FALSE(fs::exists(dir.path() / "state-a.json.new"));
    EXPECT_FALSE(fs::is_symlink(dir.path() / "state-a.json"));
    EXPECT_EQ(fs::hard_link_count(dir.path() / "state-a.json"), 1u);
    EXPECT_EQ(ReadWholeFile(dir.path() / "state-a.json"), EncodeAgentState(store->state())->view());
  }
}

// Someone who planted the temporary (and keeps it open) must not end up
// holding the committed state: the commit makes a file of its own.
TEST_F(StateStoreTest, PlantedTemporaryNeverReceivesTheState) {
  std::string planted = dir_.WriteFile("state-b.json.new", "planted");
  ::chmod(planted.c_str(), 0666);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  }
  int held = ::open(planted.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);

  StateStore store = EnrollmentStore(files_, dir(), AtGeneration(FullState(), 0));
  Status committed = store.commit();

  char buffer[64] = {};
  ssize_t n = ::pread(held, buffer, sizeof buffer, 0);
  struct stat held_st;
  ASSERT_EQ(::fstat(held, &held_st), 0);
  ::close(held);
  ASSERT_TRUE(committed.has_value()) << committed.error();
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "planted");
  struct stat st;
  ASSERT_EQ(::stat(PathOf("state-b.json").c_str(), &st), 0);
  EXPECT_NE(st.st_ino, held_st.st_ino);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(LoadedGeneration(), 1u);
}

// The directory is opened once: replacing its path by a link later (its
// parent may be writable by others) redirects no commit.
TEST_F(StateStoreTest, ADirectorySwappedForALinkAfterOpeningIsNotFollowed) {
  const fs::path state = dir_.path() / "state";
  const fs::path moved = dir_.path() / "moved";
  TempDir elsewhere;
  fs::create_directory(state);
  WriteStateFile(state, "state-b.json", AtGeneration(EnrolledState(), 1));
  auto store = StateStore::open(files_, state.string(), true);
  ASSERT_TRUE(store.has_value());
  fs::rename(state, moved);
  fs::create_directory_symlink(elsewhere.path(), state);

  ASSERT_TRUE(store->commit().has_value());

  EXPECT_TRUE(fs::is_empty(elsewhere.path()));
  auto reloaded = StateStore::open(files_, moved.string(), false);
  ASSERT_TRUE(reloaded.has_value());
  EXPECT_EQ(reloaded->state().generation, 2u);
}

// "link/" or "link/." must not let the kernel follow the link that "link"
// is refused for.
TEST_F(StateStoreTest, ALinkIsRefusedHoweverItsPathEnds) {
  const fs::path real = dir_.path() / "real";
  fs::create_directory(real);
  WriteStateFile(real, "state-b.json", AtGeneration(EnrolledState(), 1));
  fs::create_directory_symlink(real, dir_.path() / "link");
  for (const char* spelling : {"link", "link/", "link/.", "link/./"}) {
    for (bool writer : {false, true}) {
      auto store = StateStore::open(files_, dir_.Join(spelling), writer);
      ASSERT_FALSE(store.has_value()) << spelling;
      EXPECT_EQ(store.error(), kNotLocalDirectoryMessage) << spelling;
    }
  }
  EXPECT_FALSE(fs::exists(real / "state.lock"));
}

TEST_F(StateStoreTest, WhatAnotherUserOwnsIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const fs::path theirs = dir_.path() / "theirs";
  fs::create_directory(theirs);
  WriteStateFile(theirs, "state-b.json", AtGeneration(EnrolledState(), 1));
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  for (bool writer : {false, true}) {
    auto store = StateStore::open(files_, theirs.string(), writer);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error(), DirectoryNotOwnedMessage(theirs.string()));
  }
  EXPECT_FALSE(fs::exists(theirs / "state.lock"));

  // In the agent's own directory, a generation file of another user is not
  // a candidate, and a lock file of another user stops a writer.
  WriteStateFile(dir_.path(), "state-a.json", AtGeneration(EnrolledState(), 2));
  WriteStateFile(dir_.path(), "state-b.json", AtGeneration(EnrolledState(), 9));
  ASSERT_EQ(::chown(PathOf("state-b.json").c_str(), 65534, 65534), 0);
  EXPECT_EQ(LoadedGeneration(), 2u);
  dir_.WriteFile("state.lock", "");
  ASSERT_EQ(::chown(PathOf("state.lock").c_str(), 65534, 65534), 0);
  auto writer = Open(true);
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error(), FileNotOwnedMessage(PathOf("state.lock")));
}

TEST_F(StateStoreTest, OpenProtectsTheDirectoryAndItsFiles) {
  WriteStateFile(dir_.path(), "state-b.json", AtGeneration(EnrolledState(), 1));
  ::chmod(dir().c_str(), 0755);
  ::chmod(PathOf("state-b.json").c_str(), 0644);
  StateStore store = OpenWriter();
  ASSERT_TRUE(store.commit().has_value());
  struct stat st;
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const char* name : {"state-a.json", "state-b.json", "state.lock"}) {
    ASSERT_EQ(::stat(PathOf(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
  }
}

TEST_F(StateStoreTest, WallClockNeverGoesBackAndWritesOnlyWhenItAdvances) {
  AgentState state = AtGeneration(EnrolledState(), 1);
  state.max_seen_unix_ms = 1000;
  WriteStateFile(dir_.path(), "state-b.json", state);
  FaultInjectingFiles counting(files_);
  auto store = StateStore::open(counting, dir(), true);
  ASSERT_TRUE(store.has_value());
  counting.ClearCalls();

  for (UnixMillis now : {UnixMillis{999}, UnixMillis{1000}, UnixMillis{-5}}) {
    auto time = store->advance_wall_clock(now);
    ASSERT_TRUE(time.has_value());
    EXPECT_EQ(*time, 1000);
  }
  EXPECT_TRUE(counting.calls().empty());
  EXPECT_EQ(store->state().generation, 1u);

  auto later = store->advance_wall_clock(1500);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, 1500);
  EXPECT_EQ(store->state().generation, 2u);
  EXPECT_EQ(LoadedGeneration(), 2u);
  auto reloaded = Open(false);
  EXPECT_EQ(reloaded->state().max_seen_unix_ms, 1500);
}

// The clock step fails too, also when there is nothing to write: its success
// tells the cycle that this process may still change the state.
TEST_F(StateStoreTest, FailClosedWriterRefusesEveryChangeAndEveryClockStep) {
  AgentState state = AtGeneration(EnrolledState(), 1);
  state.max_seen_unix_ms = 1000;
  WriteStateFile(dir_.path(), "state-b.json", state);
  FaultInjectingFiles faulty(files_);
  auto store = StateStore::open(faulty, dir(), true);
  ASSERT_TRUE(store.has_value());

  faulty.SetPlan({.op = FileOp::kWrite, .nth = 1, .error_code = ENOSPC});
  auto failed = store->advance_wall_clock(2000);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "No space left on device (os error 28)");
  EXPECT_TRUE(store->fail_closed());
  EXPECT_EQ(store->state().max_seen_unix_ms, 1000);
  faulty.ClearPlan();

  for (auto attempt : {0, 1}) {
    Status status =
        attempt == 0 ? store->transact([](AgentState&) { return Ok(); }) : store->commit();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), kFailClosedMessage);
  }
  // Behind, at and ahead of the stored maximum.
  for (UnixMillis now : {UnixMillis{900}, UnixMillis{1000}, UnixMillis{3000}}) {
    auto time = store->advance_wall_clock(now);
    ASSERT_FALSE(time.has_value()) << now;
    EXPECT_EQ(time.error(), kFailClosedMessage);
  }
  EXPECT_EQ(store->state().max_seen_unix_ms, 1000);
  EXPECT_EQ(LoadedGeneration(), 1u);
}

}  // namespace
}  // namespace quenlow
