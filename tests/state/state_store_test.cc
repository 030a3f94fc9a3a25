#include "state/state_store.h"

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

class StateStoreTest : public ::testing::Test {
 protected:
  std::string dir() const { return dir_.path().string(); }
  std::string PathOf(std::string_view name) const { return (dir_.path() / name).string(); }

  Result<StateStore> Open(bool writer) { return StateStore::open(files_, dir(), writer); }

  StateStore OpenWriter() {
    auto store = Open(true);
    EXPECT_TRUE(store.has_value()) << store.error();
    return std::move(store).value();
  }

  // The checked state directory.
  std::unique_ptr<ProtectedDirectory> Directory() { return OpenDirectory(files_, dir()); }

  // The generation a fresh reader loads.
  std::uint64_t LoadedGeneration() {
    auto store = StateStore::open(files_, dir(), false);
    EXPECT_TRUE(store.has_value()) << store.error();
    return store.has_value() ? store->state().generation : 0;
  }

  ProtectedFiles& files_ = DefaultProtectedFiles();
  TempDir dir_;
};

TEST_F(StateStoreTest, EmptyDirectoryIsNotEnrolled) {
  for (bool writer : {false, true}) {
    auto store = Open(writer);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error(), "agent is not enrolled");
  }
  // The failed writer released its lock.
  auto lock = acquire_writer_lock(*Directory());
  EXPECT_TRUE(lock.has_value());
}

TEST_F(StateStoreTest, DirectoryProblemsComeFirst) {
  auto missing = StateStore::open(files_, dir_.Join("missing"), false);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  dir_.WriteFile("file", "");
  auto not_directory = StateStore::open(files_, dir_.Join("file"), true);
  ASSERT_FALSE(not_directory.has_value());
  EXPECT_EQ(not_directory.error(), kNotLocalDirectoryMessage);
}

TEST_F(StateStoreTest, OnlyStateBLoadsAndTheNextCommitGoesToStateA) {
  AgentState state = AtGeneration(FullState(), 1);
  WriteStateFile(dir_.path(), "state-b.json", state);
  StateStore store = OpenWriter();
  EXPECT_EQ(store.state(), state);

  ASSERT_TRUE(store.commit().has_value());
  EXPECT_EQ(store.state().generation, 2u);
  EXPECT_EQ(ReadWholeFile(PathOf("state-a.json")), EncodeAgentState(store.state())->view());
  EXPECT_EQ(ReadWholeFile(PathOf("state-b.json")), EncodeAgentState(state)->view());
  EXPECT_FALSE(fs::exists(PathOf("state-a.json.new")));
  EXPECT_EQ(LoadedGeneration(), 2u);
}

TEST_F(StateStoreTest, TruncatedNewestFileFallsBackAndIsReplacedNext) {
  WriteStateFile(dir_.path(), "state-b.json", AtGeneration(EnrolledState(), 5));
  std::string six(EncodeAgentState(AtGeneration(EnrolledState(), 6))->view());
  dir_.WriteFile("state-a.json", six.substr(0, six.size() / 2));

  StateStore store = OpenWriter();
  EXPECT_EQ(store.state().generation, 5u);
  ASSERT_TRUE(store.commit().has_value());
  EXPECT_EQ(ReadWholeFile(PathOf("state-a.json")), EncodeAgentState(store.state())->view());
  EXPECT_EQ(LoadedGeneration(), 6u);
}

TEST_F(StateStoreTest, EqualGenerationsPreferStateB) {
  AgentState a = AtGeneration(EnrolledState(), 4);
  AgentState b = a;
  b.asset_id = "from-b";
  WriteStateFile(dir_.path(), "state-a.json", a);
  WriteStateFile(dir_.path(), "state-b.json", b);
  auto store = Open(false);
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->state().asset_id, "from-b");
}

TEST_F(StateStoreTest, GreatestGenerationWinsWhicheverFileHoldsIt) {
  WriteStateFile(dir_.path(), "state-a.json", AtGeneration(EnrolledState(), 10));
  WriteStateFile(dir_.path(), "state-b.json", AtGeneration(EnrolledState(), 9));
  EXPECT_EQ(LoadedGeneration(), 10u);
  // Unsigned comparison: the largest generation is not negative.
  WriteStateFile(dir_.path(), "state-b.json",
                 AtGeneration(EnrolledState(), std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(LoadedGeneration(), std::numeric_limits<std::uint64_t>::max());
}

TEST_F(StateStoreTest, UnsupportedProtocolLeavesNoValidGeneration) {
  AgentState state = AtGeneration(EnrolledState(), 3);
  state.protocol_version = 2;
  WriteStateFile(dir_.path(), "state-b.json", state);
  std::string before = ReadWholeFile(PathOf("state-b.json"));
  for (bool writer : {false, true}) {
    auto store = Open(writer);
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error(), "no valid supported state generation remains");
  }
  EXPECT_EQ(ReadWholeFile(PathOf("state-b.json")), before);
  EXPECT_TRUE(acquire_writer_lock(*Directory()).has_value());
}

TEST_F(StateStoreTest, ReadLimitIsExactlyTwelveMebibytes) {
  AgentState state = AtGeneration(EnrolledState(), 1);
  std::string text(EncodeAgentState(state)->view());
  // Trailing whitespace is part of a valid document.
  text.resize(kStateFileLimit, ' ');
  dir_.WriteFile("state-b.json", text);
  EXPECT_EQ(LoadedGeneration(), 1u);

  text.push_back(' ');
  dir_.WriteFile("state-b.json", text);
  auto store = Open(false);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error(), "no valid supported state generation remains");
}

TEST_F(StateStoreTest, WriteLimitFailsTheCommitAndClosesTheWriter) {
  WriteStateFile(dir_.path(), "state-b.json", AtGeneration(EnrolledState(), 1));
  StateStore store = OpenWriter();
  const AgentState before = store.state();
  const std::string padding(kStateFileLimit, 'p');
  auto status = store.transact([&](AgentState& state) {
    state.pending_events.push_back({"e", 0, EventKind::kAgentNotice, padding});
    return Ok();
  });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "state exceeds the safety limit");
  EXPECT_TRUE(store.fail_closed());
  EXPECT_EQ(store.state(), before);
  EXPECT_FALSE(fs::exists(PathOf("state-a.json")));
  EXPECT_FALSE(fs::exists(PathOf("state-a.json.new")));
}

// Nested arrays `depth` levels deep.
nlohmann::json NestedArrays(std::size_t depth) {
  nlohmann::json value = nlohmann::json::array();
  for (std::size_t i = 1; i < depth; ++i) value = nlohmann::json::array({std::move(value)});
  return value;
}

// The backstop behind every producer's own checks: a generation the decoder
// would refuse is never written, so the one on disk stays the newest.
TEST_F(StateStoreTest, ACommitNeverWritesAGenerationThatCannotBeLoaded) {
  WriteStateFile(dir_.path(), "state-b.json", AtGeneration(EnrolledState(), 1));
  struct Case {
    const char* what;
    void (*spoil)(AgentState&);
    const char* error;
  } cases[] = {
      {"body beyond the reader's depth",
       [](AgentState& state) {
         state.pending_events.push_back(
             {"e", 0, EventKind::kAgentNotice,
              NestedArrays(kMaxJsonDepth - kEventBodyEnclosingDepth + 1)});
       },
       "state would not read back: nesting deeper than 512 levels"},
      {"text that is not UTF-8",
       [](AgentState& state) {
         state.job_ledger["j"] = {"s", 1,
                                  JobFinished{JobReport{"j", JobStatus::kSucceeded, std::nullopt,
                                                        nlohmann::json("\xC3("), false, false}}};
       },
       "state would not read back: a string is not valid UTF-8"},
      {"recognizer number that is not finite",
       [](AgentState& state) {
         SignalTracker tracker;
         tracker.name = "cpu";
         tracker.buckets[3].centre = std::numeric_limits<double>::quiet_NaN();
         state.recognizer.signals["cpu"] = tracker;
       },
       "state would not read back: a number that must be finite is not"},
  };
  for (const auto& c : cases) {
    StateStore store = OpenWriter();
    const AgentState before = store.state();
    auto status = store.transact([&](AgentState& state) {
      c.spoil(state);
      return Ok();
    });
    ASSERT_FALSE(status.has_value()) << c.what;
    EXPECT_EQ(status.error(), c.error) << c.what;
    EXPECT_TRUE(store.fail_closed()) << c.what;
    EXPECT_EQ(store.state(), before) << c.what;
    EXPECT_FALSE(fs::exists(PathOf("state-a.json"))) << c.what;
    EXPECT_EQ(LoadedGeneration(), 1u) << c.what;
  }
}

// A float beyond 64-bit integers used to be written as bare digits, which
// the reader refuses: after two commits neither generation loaded.
TEST_F(StateStoreTest, FloatsSurviveCommitAfterCommit) {
  StateStore store = EnrollmentStore(files_, dir_.path().string(), EnrolledState());
  ASSERT_TRUE(store.commit().has_value());
  const double large = 1.5 * 0x1p64;
  for (int i = 0; i < 3; ++i) {
    auto status = store.transact([&](AgentState& state) {
      state.pending_events.push_back(
          {"e" + std::to_string(i), 0, EventKind::kFinding, nlohmann::json{{"v", large}}});
      return Ok();
    });
    ASSERT_TRUE(status.has_value()) << status.error();
  }
  auto reader = Open(false);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EXPECT_EQ(reader->state().generation, 4u);
  ASSERT_EQ(reader->state().pending_events.size(), 3u);
  const nlohmann::json& value = reader->state().pending_events[0].body["v"];
  EXPECT_TRUE(value.is_number_float());
  EXPECT_EQ(value.get<double>(), large);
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

TEST_F(StateStoreTest, SecondWriterIsRefusedWhileReadersStillLoad) {
  WriteStateFile(dir_.path(), "state-b.json", AtGeneration(EnrolledState(), 1));
  StateStore writer = OpenWriter();
  auto second = Open(true);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(),
            "another Quenlow state writer is already running: Resource temporarily unavailable "
            "(os error 11)");
  EXPECT_EQ(LoadedGeneration(), 1u);
  ASSERT_TRUE(writer.commit().has_value());
  EXPECT_EQ(LoadedGeneration(), 2u);
}

TEST_F(StateStoreTest, ReaderNeverCommits) {
  WriteStateFile(dir_.path(), "state-b.json", AtGeneration(EnrolledState(), 1));
  auto reader = Open(false);
  ASSERT_TRUE(reader.has_value());
  EXPECT_FALSE(reader->commit().has_value());
  EXPECT_FALSE(reader->transact([](AgentState&) { return Ok(); }).has_value());
  EXPECT_FALSE(fs::exists(PathOf("state-a.json")));
  EXPECT_FALSE(fs::exists(PathOf("state.lock")));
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

TEST_F(StateStoreTest, EnrollmentStoreWritesTheFirstGenerationToStateB) {
  auto lock = acquire_writer_lock(*Directory());
  ASSERT_TRUE(lock.has_value());
  ASSERT_TRUE(ensure_no_state(*Directory()).has_value());
  StateStore store = EnrollmentStore(files_, dir(), EnrolledState());
  ASSERT_TRUE(store.commit().has_value());
  EXPECT_EQ(store.state().generation, 1u);
  EXPECT_TRUE(fs::exists(PathOf("state-b.json")));
  EXPECT_FALSE(fs::exists(PathOf("state-a.json")));
  EXPECT_EQ(LoadedGeneration(), 1u);
  auto again = ensure_no_state(*Directory());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "agent state already exists; explicit re-enrollment is required");
}

TEST_F(StateStoreTest, CommitsAlternateBetweenTheTwoFiles) {
  WriteStateFile(dir_.path(), "state-b.json", AtGeneration(EnrolledState(), 1));
  StateStore store = OpenWriter();
  for (std::uint64_t generation = 2; generation <= 7; ++generation) {
    ASSERT_TRUE(store
                    .transact([&](AgentState& state) {
                      state.next_event_sequence = generation * 10;
                      return Ok();
                    })
                    .has_value());
    const char* newest = generation % 2 == 0 ? "state-a.json" : "state-b.json";
    const char* older = generation % 2 == 0 ? "state-b.json" : "state-a.json";
    auto newest_state = DecodeAgentState(ReadWholeFile(PathOf(newest)));
    auto older_state = DecodeAgentState(ReadWholeFile(PathOf(older)));
    ASSERT_TRUE(newest_state.has_value());
    ASSERT_TRUE(older_state.has_value());
    EXPECT_EQ(newest_state->generation, generation);
    EXPECT_EQ(newest_state->next_event_sequence, generation * 10);
    EXPECT_EQ(older_state->generation, generation - 1);
  }
}

TEST_F(StateStoreTest, FailedChangeRestoresTheSnapshotWithoutClosing) {
  WriteStateFile(dir_.path(), "state-b.json", AtGeneration(FullState(), 1));
  StateStore store = OpenWriter();
  const AgentState before = store.state();
  auto status = store.transact([](AgentState& state) {
    state.pending_events.clear();
    state.job_ledger.clear();
    state.pending_renewal.reset();
    return Status(Err("spool is full"));
  });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "spool is full");
  EXPECT_FALSE(store.fail_closed());
  EXPECT_EQ(store.state(), before);
  EXPECT_FALSE(fs::exists(PathOf("state-a.json")));
  EXPECT_TRUE(store.transact([](AgentState&) { return Ok(); }).has_value());
}

TEST_F(StateStoreTest, ExhaustedGenerationCannotCommit) {
  const std::uint64_t last = std::numeric_limits<std::uint64_t>::max();
  WriteStateFile(dir_.path(), "state-b.json", AtGeneration(EnrolledState(), last));
  StateStore store = OpenWriter();
  auto direct = store.commit();
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error(), "state generation exhausted");
  EXPECT_EQ(store.state().generation, last);
  EXPECT_FALSE(store.fail_closed());

  auto status = store.transact([](AgentState& state) {
    state.next_event_sequence = 1;
    return Ok();
  });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "state generation exhausted");
  EXPECT_TRUE(store.fail_closed());
  EXPECT_EQ(store.state().next_event_sequence, 0u);
  EXPECT_FALSE(fs::exists(PathOf("state-a.json.new")));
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

TEST_F(StateStoreTest, FailClosedWriterRefusesChangesButStillTellsTheTime) {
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

  auto time = store->advance_wall_clock(900);
  ASSERT_TRUE(time.has_value());
  EXPECT_EQ(*time, 1000);
  for (auto attempt : {0, 1}) {
    Status status =
        attempt == 0 ? store->transact([](AgentState&) { return Ok(); }) : store->commit();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), kFailClosedMessage);
  }
  auto later = store->advance_wall_clock(3000);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error(), kFailClosedMessage);
  EXPECT_EQ(LoadedGeneration(), 1u);
}

TEST_F(StateStoreTest, LeftoverTemporaryIsHarmlessAndReplaced) {
  WriteStateFile(dir_.path(), "state-b.json", AtGeneration(EnrolledState(), 1));
  dir_.WriteFile("state-a.json.new", "{garbage that is longer than nothing");
  EXPECT_EQ(LoadedGeneration(), 1u);
  StateStore store = OpenWriter();
  ASSERT_TRUE(store.commit().has_value());
  EXPECT_EQ(LoadedGeneration(), 2u);
  EXPECT_FALSE(fs::exists(PathOf("state-a.json.new")));
}

TEST(StateDirectoryTest, EnsureNoStateLooksAtEntriesWithoutFollowingLinks) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& dir);
    bool state_exists;
  } cases[] = {
      {"empty", [](const fs::path&) {}, false},
      {"only_temporary", [](const fs::path& d) { std::ofstream(d / "state-b.json.new"); }, false},
      {"lock_and_log",
       [](const fs::path& d) {
         std::ofstream(d / "state.lock");
         std::ofstream(d / "quenlow.log");
       },
       false},
      {"state_b_file", [](const fs::path& d) { std::ofstream(d / "state-b.json"); }, true},
      {"state_a_directory", [](const fs::path& d) { fs::create_directory(d / "state-a.json"); },
       true},
      {"state_a_dangling_link",
       [](const fs::path& d) { fs::create_symlink(d / "nowhere", d / "state-a.json"); }, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.make(dir.path());
    auto status = ensure_no_state(*OpenDirectory(DefaultProtectedFiles(), dir.path().string()));
    EXPECT_EQ(status.has_value(), !c.state_exists) << c.name;
    if (!status.has_value()) {
      EXPECT_EQ(status.error(), "agent state already exists; explicit re-enrollment is required");
    }
  }
}

TEST(StateDirectoryTest, WriterLockIsAnEmptyFileThatStays) {
  TempDir dir;
  auto directory = OpenDirectory(DefaultProtectedFiles(), dir.path().string());
  {
    auto lock = acquire_writer_lock(*directory);
    ASSERT_TRUE(lock.has_value());
    auto second = acquire_writer_lock(*directory);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().rfind("another Quenlow state writer is already running: ", 0), 0u);
  }
  EXPECT_TRUE(fs::exists(dir.path() / "state.lock"));
  EXPECT_EQ(fs::file_size(dir.path() / "state.lock"), 0u);
  EXPECT_TRUE(acquire_writer_lock(*directory).has_value());
}

}  // namespace
}  // namespace quenlow
