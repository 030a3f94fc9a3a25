// Every way a commit can fail or be cut short must leave a store whose memory
// matches the disk, and a directory from which the previous or the new
// generation loads in full.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "platform/env.h"
#include "state/agent_state_codec.h"
#include "state/sample_state.h"
#include "state/state_directory.h"
#include "state/state_store.h"
#include "state/state_test_util.h"
#include "support/fault_injecting_files.h"
#include "support/test_support.h"

namespace quenlow {
namespace {

using testing::AtGeneration;
using testing::EnrollmentStore;
using testing::FaultInjectingFiles;
using testing::FaultPlan;
using testing::FileOp;
using testing::FileOpName;
using testing::FullState;
using testing::OpenDirectory;
using testing::PowerCutMode;
using testing::TempDir;
using testing::WriteStateFile;

// The change every test commits: one more queued event.
Status QueueOneEvent(AgentState& state) {
  state.pending_events.push_back({"asset-1:" + std::to_string(state.next_event_sequence),
                                  1'700'000'000'000, EventKind::kFinding,
                                  nlohmann::json{{"signal", "cpu"}, {"value", 99.5}}});
  ++state.next_event_sequence;
  return Ok();
}

// A directory holding generation 2 in state-a.json and 3 in state-b.json.
void PrepareDirectory(const TempDir& dir) {
  WriteStateFile(dir.path(), "state-a.json", AtGeneration(FullState(), 2));
  WriteStateFile(dir.path(), "state-b.json", AtGeneration(FullState(), 3));
}

AgentState Load(const std::string& dir) {
  auto store = StateStore::open(DefaultProtectedFiles(), dir, false);
  EXPECT_TRUE(store.has_value()) << store.error();
  return store.has_value() ? store->state() : AgentState();
}

// The calls one transaction makes, from a run without faults.
std::vector<FileOp> CallsOfOneCommit() {
  TempDir dir;
  PrepareDirectory(dir);
  FaultInjectingFiles files(DefaultProtectedFiles());
  auto store = StateStore::open(files, dir.path().string(), true);
  EXPECT_TRUE(store.has_value());
  files.ClearCalls();
  EXPECT_TRUE(store->transact(QueueOneEvent).has_value());
  return files.calls();
}

TEST(StateStoreFaultTest, CommitGoesThroughEveryFailurePointInOrder) {
  std::vector<FileOp> calls = CallsOfOneCommit();
  std::vector<FileOp> expected = {FileOp::kEntryExists,  FileOp::kOpen,  FileOp::kWrite,
                                  FileOp::kSync,         FileOp::kClose, FileOp::kRename,
                                  FileOp::kSyncDirectory};
  EXPECT_EQ(calls, expected);
}

TEST(StateStoreFaultTest, EveryFailedCommitLeavesMemoryEqualToDiskAndTheStoreClosed) {
  const std::vector<FileOp> calls = CallsOfOneCommit();
  const auto rename_at = std::find(calls.begin(), calls.end(), FileOp::kRename) - calls.begin();
  for (std::size_t index = 0; index < calls.size(); ++index) {
    for (int code : {EIO, ENOSPC}) {
      for (bool torn : {false, true}) {
        if (torn && calls[index] != FileOp::kWrite) continue;
        SCOPED_TRACE(std::string(FileOpName(calls[index])) + " fails with " + OsErrorText(code) +
                     (torn ? " after writing half" : ""));
        TempDir dir;
        PrepareDirectory(dir);
        FaultInjectingFiles files(DefaultProtectedFiles());
        auto store = StateStore::open(files, dir.path().string(), true);
        ASSERT_TRUE(store.has_value());
        const AgentState before = store->state();
        AgentState after = before;
        ASSERT_TRUE(QueueOneEvent(after).has_value());
        after.generation = before.generation + 1;

        files.SetPlan({.op = std::nullopt,
                       .nth = static_cast<int>(index) + 1,
                       .error_code = code,
                       .write_half_first = torn});
        Status status = store->transact(QueueOneEvent);
        ASSERT_TRUE(files.fault_injected());
        ASSERT_FALSE(status.has_value());
        EXPECT_EQ(status.error(), OsErrorText(code));
        EXPECT_TRUE(store->fail_closed());
        EXPECT_EQ(store->state(), before);

        files.ClearPlan();
        Status again = store->transact(QueueOneEvent);
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error(), kFailClosedMessage);
        EXPECT_EQ(store->state(), before);
        store = Err("closed");  // releases the lock

        // Until the move the old generation stands; after it the new one.
        const bool moved = static_cast<std::ptrdiff_t>(index) > rename_at;
        EXPECT_EQ(Load(dir.path().string()), moved ? after : before);

        // A restarted writer carries on from what it loads.
        auto restarted = StateStore::open(DefaultProtectedFiles(), dir.path().string(), true);
        ASSERT_TRUE(restarted.has_value());
        ASSERT_TRUE(restarted->transact(QueueOneEvent).has_value());
        EXPECT_EQ(Load(dir.path().string()).generation, (moved ? after : before).generation + 1);
      }
    }
  }
}

TEST(StateStoreFaultTest, PowerCutAtAnyMomentKeepsEveryReportedCommit) {
  constexpr int kCommits = 3;
  const int calls_per_commit = static_cast<int>(CallsOfOneCommit().size());
  for (PowerCutMode mode : {PowerCutMode::kLoseUnsynced, PowerCutMode::kKeepUnsyncedPrefix}) {
    for (int cut = 1; cut <= kCommits * calls_per_commit + 1; ++cut) {
      SCOPED_TRACE(
          "power cut at call " + std::to_string(cut) +
          (mode == PowerCutMode::kLoseUnsynced ? " losing unsynced data" : " keeping part of it"));
      TempDir dir;
      PrepareDirectory(dir);
      FaultInjectingFiles files(DefaultProtectedFiles());
      files.TrackDirectory(dir.path().string());
      std::map<std::uint64_t, AgentState> written;
      std::uint64_t reported = 0;
      {
        auto store = StateStore::open(files, dir.path().string(), true);
        ASSERT_TRUE(store.has_value());
        written[store->state().generation] = store->state();
        reported = store->state().generation;
        files.SetPlan(
            {.op = std::nullopt, .nth = cut, .error_code = EIO, .every_later_call = true});
        for (int i = 0; i < kCommits; ++i) {
          AgentState attempt = store->state();
          ASSERT_TRUE(QueueOneEvent(attempt).has_value());
          attempt.generation += 1;
          written[attempt.generation] = attempt;
          if (!store->transact(QueueOneEvent).has_value()) break;
          reported = store->state().generation;
        }
      }
      files.CutPower(mode, static_cast<std::uint32_t>(cut));

      AgentState loaded = Load(dir.path().string());
      EXPECT_GE(loaded.generation, reported);
      ASSERT_TRUE(written.count(loaded.generation)) << loaded.generation;
      EXPECT_EQ(loaded, written[loaded.generation]);
    }
  }
}

// The calls of enrollment's first commit, from a run without faults.
std::vector<FileOp> CallsOfFirstCommit() {
  TempDir dir;
  FaultInjectingFiles files(DefaultProtectedFiles());
  StateStore store = EnrollmentStore(files, dir.path().string(), AtGeneration(FullState(), 0));
  files.ClearCalls();
  EXPECT_TRUE(store.commit_first_generation().has_value());
  return files.calls();
}

// Whichever step of enrollment's first commit fails, neither the generation
// file nor its temporary remains, so enrollment can simply be run again.
TEST(StateStoreFaultTest, AFailedFirstCommitLeavesNoStateFile) {
  const std::vector<FileOp> calls = CallsOfFirstCommit();
  ASSERT_GE(calls.size(), 9u);  // two existence checks, then a whole commit
  for (std::size_t index = 0; index < calls.size(); ++index) {
    for (bool leftover : {false, true}) {
      SCOPED_TRACE(std::string(FileOpName(calls[index])) + " (call " + std::to_string(index + 1) +
                   ") fails" + (leftover ? ", with a leftover temporary" : ""));
      TempDir dir;
      if (leftover) dir.WriteFile("state-b.json.new", "from an earlier attempt");
      FaultInjectingFiles files(DefaultProtectedFiles());
      StateStore store = EnrollmentStore(files, dir.path().string(), AtGeneration(FullState(), 0));
      files.SetPlan({.op = std::nullopt, .nth = static_cast<int>(index) + 1, .error_code = EIO});

      Status status = store.commit_first_generation();

      ASSERT_TRUE(files.fault_injected());
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error(), OsErrorText(EIO));
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "state-b.json"));
      // A failed check of the names writes nothing, so it removes nothing
      // either (an earlier attempt's temporary may stay; it is harmless).
      const bool in_the_check = index < 2;
      EXPECT_EQ(std::filesystem::exists(dir.path() / "state-b.json.new"), in_the_check && leftover);
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "state-a.json"));
      auto directory = OpenDirectory(DefaultProtectedFiles(), dir.path().string());
      EXPECT_TRUE(ensure_no_state(*directory).has_value());
      auto load = StateStore::open(DefaultProtectedFiles(), dir.path().string(), false);
      ASSERT_FALSE(load.has_value());
      EXPECT_EQ(load.error(), "agent is not enrolled");

      StateStore again = EnrollmentStore(DefaultProtectedFiles(), dir.path().string(),
                                         AtGeneration(FullState(), 0));
      EXPECT_TRUE(again.commit_first_generation().has_value());
      EXPECT_EQ(Load(dir.path().string()).generation, 1u);
    }
  }
}

// A generation that appeared before the first commit is not enrollment's
// to remove.
TEST(StateStoreFaultTest, TheFirstCommitNeverRemovesAStateItDidNotWrite) {
  TempDir dir;
  WriteStateFile(dir.path(), "state-b.json", AtGeneration(FullState(), 5));
  const std::string before = testing::ReadWholeFile(dir.path() / "state-b.json");
  StateStore store =
      EnrollmentStore(DefaultProtectedFiles(), dir.path().string(), AtGeneration(FullState(), 0));
  Status status = store.commit_first_generation();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "agent state already exists; explicit re-enrollment is required");
  EXPECT_EQ(testing::ReadWholeFile(dir.path() / "state-b.json"), before);
}

TEST(StateStoreFaultTest, UnreadableGenerationFileIsSkippedOnLoad) {
  for (FileOp op : {FileOp::kOpen, FileOp::kSize, FileOp::kRead}) {
    SCOPED_TRACE(FileOpName(op));
    TempDir dir;
    PrepareDirectory(dir);
    FaultInjectingFiles files(DefaultProtectedFiles());
    // The first file read is state-a.json (generation 2).
    files.SetPlan({.op = op, .nth = 1, .error_code = EIO});
    auto store = StateStore::open(files, dir.path().string(), false);
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ(store->state().generation, 3u);
  }
}

TEST(StateStoreFaultTest, LockFailureIsReportedWithTheWriterMessage) {
  TempDir dir;
  PrepareDirectory(dir);
  FaultInjectingFiles files(DefaultProtectedFiles());
  files.SetPlan({.op = FileOp::kLock, .nth = 1, .error_code = EIO});
  auto store = StateStore::open(files, dir.path().string(), true);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error(), "another Quenlow state writer is already running: " + OsErrorText(EIO));
}

}  // namespace
}  // namespace quenlow
