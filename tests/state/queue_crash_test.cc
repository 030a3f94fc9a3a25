// Crash properties of the spool and the ledger: every file operation of a
// commit fails in turn, then the power is cut, and what loads afterwards is
// checked against what the caller was told.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/outbound_spool.h"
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
using testing::LoadedState;
using testing::PendingIds;
using testing::PowerCutMode;
using testing::TempDir;

using testing::kNow;
// More than the file operations of one commit; the loops stop earlier, at
// the first run in which the planned fault was not reached.
constexpr int kMaxFaultPoint = 32;

const PowerCutMode kPowerCutModes[] = {PowerCutMode::kLoseUnsynced,
                                       PowerCutMode::kKeepUnsyncedPrefix};

std::string Id(int n) { return OutboundSpool::EventId("asset-1", n); }

Status PushFinding(StateStore& store) {
  return store.transact([](AgentState& state) {
    return OutboundSpool::push(state, EventKind::kFinding, nlohmann::json{{"signal", "cpu"}}, kNow);
  });
}

// One scenario: `setup` commits what must survive, then `operation` runs
// with the fault plan, then the power goes. `check` sees whether the
// operation reported success and the state loaded after the cut.
template <typename Setup, typename Operation, typename Check>
void ForEveryFaultPoint(Setup setup, Operation operation, Check check) {
  for (PowerCutMode mode : kPowerCutModes) {
    int faults_reached = 0;
    for (int nth = 1; nth <= kMaxFaultPoint; ++nth) {
      SCOPED_TRACE("fault at call " + std::to_string(nth) + ", power cut mode " +
                   std::to_string(static_cast<int>(mode)));
      TempDir dir;
      FaultInjectingFiles files(DefaultProtectedFiles());
      bool reached = false;
      {
        StateStore store =
            CommittedStore(files, testing::Utf8FromPath(dir.path()), EnrolledState());
        setup(store);
        files.TrackDirectory(testing::Utf8FromPath(dir.path()));
        files.SetPlan(FailCall(std::nullopt, nth));
        const AgentState before = store.state();
        Status result = operation(store);
        reached = files.fault_injected();
        if (reached) {
          ASSERT_FALSE(result.has_value());
          // Memory goes back to what was durably written before.
          EXPECT_EQ(store.state(), before);
          EXPECT_TRUE(store.fail_closed());
        } else {
          ASSERT_TRUE(result.has_value()) << result.error();
        }
      }
      files.CutPower(mode, static_cast<std::uint32_t>(nth));
      check(/*succeeded=*/!reached, LoadedState(testing::Utf8FromPath(dir.path())));
      if (!reached) break;
      ++faults_reached;
    }
    // A commit opens, writes, flushes, closes, renames and flushes the
    // directory: each of them must have failed once.
    EXPECT_GE(faults_reached, 6);
  }
}

TEST(SpoolCrashTest, ACommittedEventSurvivesAFailedPushAndAPowerCut) {
  ForEveryFaultPoint([](StateStore& store) { ASSERT_TRUE(PushFinding(store).has_value()); },
                     PushFinding,
                     [](bool succeeded, const AgentState& loaded) {
                       std::vector<std::string> ids = PendingIds(loaded);
                       if (succeeded) {
                         EXPECT_EQ(ids, (std::vector{Id(0), Id(1)}));
                       } else {
                         // The failed event may or may not have landed;
                         // the committed one is always there.
                         ASSERT_FALSE(ids.empty());
                         EXPECT_EQ(ids.front(), Id(0));
                         EXPECT_LE(ids.size(), 2u);
                       }
                       EXPECT_EQ(loaded.next_event_sequence, ids.size());
                     });
}

TEST(SpoolCrashTest, AnEventLeavesOnlyThroughACommittedAcknowledgement) {
  ForEveryFaultPoint(
      [](StateStore& store) {
        ASSERT_TRUE(PushFinding(store).has_value());
        ASSERT_TRUE(PushFinding(store).has_value());
      },
      [](StateStore& store) {
        return OutboundSpool::acknowledge(store, std::vector{Id(0), Id(1)}, std::vector{Id(0)});
      },
      [](bool succeeded, const AgentState& loaded) {
        if (succeeded) {
          EXPECT_EQ(PendingIds(loaded), std::vector{Id(1)});
        } else {
          EXPECT_EQ(PendingIds(loaded), (std::vector{Id(0), Id(1)}));
        }
        EXPECT_EQ(loaded.next_event_sequence, 2u);
      });
}

// The pipeline runs a job only after record_started succeeded, so success
// must mean the entry is on stable storage.
TEST(LedgerCrashTest, AStartedJobIsDurableOnceRecorded) {
  ForEveryFaultPoint([](StateStore&) {},
                     [](StateStore& store) {
                       return ReplayLedger::record_started(store, "job-1", "sig", kNow + 1, kNow);
                     },
                     [](bool succeeded, const AgentState& loaded) {
                       std::optional<JobLedgerEntry> entry = ReplayLedger::lookup(loaded, "job-1");
                       if (succeeded) {
                         ASSERT_TRUE(entry.has_value());
                         EXPECT_TRUE(std::holds_alternative<JobStarted>(entry->state));
                       } else {
                         EXPECT_FALSE(entry.has_value());
                       }
                     });
}

TEST(LedgerCrashTest, AFinishedJobStaysStartedUntilTheFinishIsCommitted) {
  ForEveryFaultPoint(
      [](StateStore& store) {
        ASSERT_TRUE(
            ReplayLedger::record_started(store, "job-1", "sig", kNow + 1, kNow).has_value());
      },
      [](StateStore& store) {
        return ReplayLedger::record_finished(
            store, "job-1", JobReport{"job-1", JobStatus::kSucceeded, {}, {}, false, true});
      },
      [](bool succeeded, const AgentState& loaded) {
        std::optional<JobLedgerEntry> entry = ReplayLedger::lookup(loaded, "job-1");
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(std::holds_alternative<JobFinished>(entry->state), succeeded);
      });
}

}  // namespace
}  // namespace quenlow
