/*
 * Tests the job replay ledger on a store committed to a temporary directory, with file calls going
 * through a layer that can record them or make them fail. A test builds an AgentState, commits it
 * through Open, calls ReplayLedger on the store and compares the resulting state, in several tests
 * also with a fresh load from disk. Refused changes are compared with a copy of the state taken
 * beforehand and, in some tests, with an empty list of file calls. The current time is passed in
 * as kNow or an offset from it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/queue_test_support.h"
#include "state/replay_ledger.h"
#include "state/sample_state.h"
#include "support/fault_injecting_files.h"
#include "support/test_support.h"

namespace quenlow {
namespace {

using testing::CommittedStore;
using testing::EnrolledState;
using testing::FailCall;
using testing::FaultInjectingFiles;
using testing::FileOp;
using testing::LoadedState;
using testing::MakeFailClosed;
using testing::TempDir;

using testing::kNow;
constexpr UnixMillis kDay = 86'400'000;

// The start time is kNow - 1, so a prepared entry differs from one that the ledger itself records
// at kNow.
JobLedgerEntry StartedEntry(UnixMillis not_after, std::string signature = "sig") {
  return {std::move(signature), not_after, JobStarted{kNow - 1}};
}

// Only the job ID varies, so two reports for the same ID compare equal.
JobReport Report(const std::string& job_id) {
  return {job_id, JobStatus::kSucceeded, std::nullopt, nlohmann::json{{"ok", true}}, false, true};
}

// A state whose ledger holds `count` entries that expire far in the future.
AgentState WithLedgerEntries(std::size_t count) {
  // IDs run from old-0 to old-(count - 1). A count of 3 therefore contains old-1 but neither "new"
  // nor "job-1", and nothing here expires until a day after kNow.
  AgentState state = EnrolledState();
  for (std::size_t i = 0; i < count; ++i) {
    state.job_ledger["old-" + std::to_string(i)] = StartedEntry(kNow + kDay);
  }
  return state;
}

// Members are destroyed in reverse order, so the store goes before the files and the directory it
// was built with. Keep store_ last.
class ReplayLedgerTest : public ::testing::Test {
 protected:
  // May be called again in one test. The argument is evaluated first, so the new store is built in
  // the same directory before emplace destroys the old one.
  void Open(AgentState state) {
    store_.emplace(CommittedStore(files_, dir_.path().string(), state));
  }
  // Valid only after Open; before that the optional is empty and must not be dereferenced.
  StateStore& store() { return *store_; }

  TempDir dir_;
  FaultInjectingFiles files_{DefaultProtectedFiles()};
  std::optional<StateStore> store_;
};

TEST_F(ReplayLedgerTest, RecordStartedCommitsAStartedEntry) {
  Open(EnrolledState());
  const std::uint64_t generation = store().state().generation;

  ASSERT_TRUE(ReplayLedger::record_started(store(), "job-1", "ab12", kNow + 5, kNow).has_value());

  const JobLedgerEntry expected{"ab12", kNow + 5, JobStarted{kNow}};
  EXPECT_EQ(ReplayLedger::lookup(store().state(), "job-1"), expected);
  EXPECT_EQ(ReplayLedger::lookup(store().state(), "job-2"), std::nullopt);
  // One recorded job is one commit, so the generation rises by exactly one.
  EXPECT_EQ(store().state().generation, generation + 1);
  EXPECT_EQ(LoadedState(dir_.path().string()), store().state());
}

TEST_F(ReplayLedgerTest, RecordStartedRefusesAFullLedgerBeforeAKnownId) {
  struct Case {
    std::string name;
    std::size_t entries;
    std::string job_id;
    std::string expected_error;  // empty: recorded
  };
  // The limit is 512 entries: 511 leaves room for one more, 512 does not. The last case breaks
  // both rules and expects the full-ledger message, which fixes the order of the two checks.
  const Case cases[] = {
      {"511 entries", 511, "new", ""},
      {"512 entries", 512, "new", std::string(kLedgerFullMessage)},
      {"known ID", 3, "old-1", std::string(kJobAlreadyRecordedMessage)},
      {"full and known", 512, "old-1", std::string(kLedgerFullMessage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open(WithLedgerEntries(c.entries));
    const AgentState before = store().state();
    // Opening the store may use files_ too. Clearing here leaves only the calls made by
    // record_started.
    files_.ClearCalls();

    Status recorded = ReplayLedger::record_started(store(), c.job_id, "other", kNow, kNow);

    if (c.expected_error.empty()) {
      ASSERT_TRUE(recorded.has_value()) << recorded.error();
      EXPECT_EQ(store().state().job_ledger.size(), c.entries + 1);
    } else {
      ASSERT_FALSE(recorded.has_value());
      EXPECT_EQ(recorded.error(), c.expected_error);
      EXPECT_EQ(store().state(), before);
      // A refusal under the ledger's own rules is not a storage failure, so the store must stay
      // usable.
      EXPECT_FALSE(store().fail_closed());
      EXPECT_TRUE(files_.calls().empty());
    }
  }
}

TEST_F(ReplayLedgerTest, RecordFinishedKeepsSignatureAndExpiry) {
  Open(EnrolledState());
  ASSERT_TRUE(ReplayLedger::record_started(store(), "job-1", "ab12", kNow + 5, kNow).has_value());

  ASSERT_TRUE(ReplayLedger::record_finished(store(), "job-1", Report("job-1")).has_value());

  // record_finished receives only the ID and the report, so the signature and expiry must be
  // carried over from the started entry.
  const JobLedgerEntry expected{"ab12", kNow + 5, JobFinished{Report("job-1")}};
  EXPECT_EQ(ReplayLedger::lookup(store().state(), "job-1"), expected);
  EXPECT_EQ(LoadedState(dir_.path().string()), store().state());
}

TEST_F(ReplayLedgerTest, FinishWithoutStartIsRefusedAndWritesNothing) {
  Open(WithLedgerEntries(2));
  const AgentState before = store().state();
  files_.ClearCalls();

  Status finished = ReplayLedger::record_finished(store(), "job-1", Report("job-1"));

  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error(), kJobNotStartedMessage);
  EXPECT_EQ(store().state(), before);
  EXPECT_TRUE(files_.calls().empty());
}

TEST_F(ReplayLedgerTest, PruneRemovesOnlyEntriesExpiredBeforeTheTimeWhateverTheirState) {
  AgentState state = EnrolledState();
  // Three entries lie below kNow: kNow - 1, kNow - kDay and -5. The one at exactly kNow stays,
  // because an entry is still valid at its own expiry time.
  state.job_ledger["a-started-early"] = StartedEntry(kNow - 1);
  state.job_ledger["b-finished-early"] = {"sig", kNow - kDay, JobFinished{Report("b")}};
  state.job_ledger["c-negative"] = StartedEntry(-5);
  state.job_ledger["d-at-the-time"] = StartedEntry(kNow);
  state.job_ledger["e-later"] = {"sig", kNow + 1, JobFinished{Report("e")}};
  Open(state);
  const std::uint64_t generation = store().state().generation;

  Result<std::size_t> pruned = ReplayLedger::prune_expired(store(), kNow);

  ASSERT_TRUE(pruned.has_value()) << pruned.error();
  EXPECT_EQ(*pruned, 3u);
  std::vector<std::string> left;
  for (const auto& [job_id, entry] : store().state().job_ledger) left.push_back(job_id);
  EXPECT_EQ(left, (std::vector<std::string>{"d-at-the-time", "e-later"}));
  // All three removals share a single commit.
  EXPECT_EQ(store().state().generation, generation + 1);
  EXPECT_EQ(LoadedState(dir_.path().string()), store().state());
}

// Nothing to write is no exception: a fail-closed store refuses every change.
TEST_F(ReplayLedgerTest, PruneWithNothingExpiredIsRefusedWhenFailClosedAndWritesNothing) {
  AgentState state = WithLedgerEntries(3);
  // Expiring at kNow is not yet expired at kNow, so prune finds nothing to remove.
  state.job_ledger["due-now"] = StartedEntry(kNow);
  Open(state);
  MakeFailClosed(store(), files_);
  const AgentState before = store().state();
  files_.ClearCalls();

  Result<std::size_t> pruned = ReplayLedger::prune_expired(store(), kNow);

  ASSERT_FALSE(pruned.has_value());
  EXPECT_EQ(pruned.error(), kFailClosedMessage);
  EXPECT_EQ(store().state(), before);
  EXPECT_TRUE(files_.calls().empty());
}

// A clock set back cannot revive an expired entry: the cycle's time comes
// from the store and never goes below what was committed.
TEST_F(ReplayLedgerTest, PruneFollowsTheStoredTimeWhenTheClockGoesBack) {
  AgentState state = EnrolledState();
  state.max_seen_unix_ms = kNow;
  state.job_ledger["expired"] = StartedEntry(kNow - 1'000);
  Open(state);

  // The clock reads a day early, but max_seen_unix_ms holds the result at kNow. At the earlier
  // time the entry, which expires at kNow - 1'000, would have been kept.
  Result<UnixMillis> cycle_time = store().advance_wall_clock(kNow - kDay);
  ASSERT_TRUE(cycle_time.has_value());
  ASSERT_EQ(*cycle_time, kNow);
  ASSERT_TRUE(ReplayLedger::prune_expired(store(), *cycle_time).has_value());

  EXPECT_TRUE(store().state().job_ledger.empty());
}

TEST_F(ReplayLedgerTest, EveryChangeIsRefusedByAFailClosedStore) {
  AgentState state = EnrolledState();
  state.job_ledger["job-1"] = StartedEntry(kNow - 1);
  Open(state);
  MakeFailClosed(store(), files_);
  const AgentState before = store().state();

  // The fail-closed check comes before the ledger's own checks.
  Status started = ReplayLedger::record_started(store(), "job-1", "sig", kNow, kNow);
  // On an open store job-1 would be refused as already recorded and job-2 as not started, so the
  // shared message shows which check ran first.
  Status finished = ReplayLedger::record_finished(store(), "job-2", Report("job-2"));
  Result<std::size_t> pruned = ReplayLedger::prune_expired(store(), kNow);

  for (const std::string& error : {started.error(), finished.error(), pruned.error()}) {
    EXPECT_EQ(error, kFailClosedMessage);
  }
  EXPECT_EQ(store().state(), before);
}

TEST_F(ReplayLedgerTest, AFailedCommitRestoresTheLedgerAndClosesTheStore) {
  AgentState state = EnrolledState();
  state.job_ledger["job-1"] = StartedEntry(kNow - 1);
  Open(state);
  const AgentState before = store().state();

  // Set after Open, so that the failure hits the commit made by prune and not the one that
  // prepares the store.
  files_.SetPlan(FailCall(FileOp::kRename));
  Result<std::size_t> pruned = ReplayLedger::prune_expired(store(), kNow);

  ASSERT_FALSE(pruned.has_value());
  EXPECT_EQ(store().state(), before);
  EXPECT_TRUE(store().fail_closed());
  // Memory and disk both still hold the state from before the prune, expired entry included.
  EXPECT_EQ(LoadedState(dir_.path().string()), before);
}

}  // namespace
}  // namespace quenlow
