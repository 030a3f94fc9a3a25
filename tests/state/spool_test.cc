#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "state/outbound_spool.h"
#include "state/queue_test_support.h"
#include "state/sample_state.h"
#include "support/fault_injecting_files.h"
#include "support/test_support.h"

namespace quenlow {
namespace {

using testing::BodyOfEncodedSize;
using testing::CommittedStore;
using testing::EnrolledState;
using testing::FailCall;
using testing::FaultInjectingFiles;
using testing::FileOp;
using testing::LoadedState;
using testing::MakeFailClosed;
using testing::PendingIds;
using testing::TempDir;
using testing::WithPendingEvents;

constexpr std::uint64_t kMaxSequence = std::numeric_limits<std::uint64_t>::max();

TEST(EventIdTest, PadsTheSequenceToSixteenDigitsAndNeverCutsIt) {
  struct Case {
    std::string asset;
    std::uint64_t sequence;
    std::string expected;
  };
  const Case cases[] = {
      {"A1", 7, "A1:0000000000000007"},
      {"A1", 0, "A1:0000000000000000"},
      {"A1", 9'999'999'999'999'999, "A1:9999999999999999"},
      {"A1", 10'000'000'000'000'000, "A1:10000000000000000"},
      {"A1", kMaxSequence - 1, "A1:18446744073709551614"},
      {"", 1, ":0000000000000001"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OutboundSpool::EventId(c.asset, c.sequence), c.expected);
  }
}

TEST(OutboundSpoolTest, PushAppendsTheEventAndRaisesTheSequence) {
  AgentState state = EnrolledState();
  state.asset_id = "A1";
  state.next_event_sequence = 7;
  state = WithPendingEvents(std::move(state), 1);  // A1:...07

  ASSERT_TRUE(
      OutboundSpool::push(state, EventKind::kJobResult, nlohmann::json{{"b", 1}, {"a", "x"}}, -42)
          .has_value());

  EXPECT_EQ(state.next_event_sequence, 9u);
  ASSERT_EQ(state.pending_events.size(), 2u);
  const OutboundEvent& event = state.pending_events.back();
  EXPECT_EQ(event.event_id, "A1:0000000000000008");
  EXPECT_EQ(event.captured_at_unix_ms, -42);
  EXPECT_EQ(event.kind, EventKind::kJobResult);
  EXPECT_EQ(event.body.dump(), R"({"a":"x","b":1})");  // members by name
  EXPECT_EQ(state.pending_events.front().event_id, "A1:0000000000000007");
}

// Every limit at its edge, and the order in which the checks run when
// several are broken at once. A refusal changes nothing at all.
TEST(OutboundSpoolTest, PushEnforcesEachLimitInOrderAndChangesNothingWhenRefused) {
  struct Case {
    std::string name;
    std::size_t pending;
    std::size_t body_bytes;
    std::size_t asset_bytes;
    std::uint64_t sequence;
    std::string expected_error;  // empty: accepted
  };
  const std::string none;
  const std::string full(kSpoolFullMessage);
  const std::string too_large(kEventTooLargeMessage);
  const std::string id_too_long(kEventIdTooLongMessage);
  const std::string exhausted(kSequenceExhaustedMessage);
  const Case cases[] = {
      {"255 pending", 255, 20, 8, 0, none},
      {"256 pending", 256, 20, 8, 0, full},
      {"300 pending", 300, 20, 8, 0, full},
      {"body of 16384 bytes", 0, 16'384, 8, 0, none},
      {"body of 16385 bytes", 0, 16'385, 8, 0, too_large},
      {"ID of 145 bytes", 0, 20, 128, 0, none},
      {"ID of 146 bytes", 0, 20, 129, 0, id_too_long},
      {"17-digit sequence fits", 0, 20, 127, 10'000'000'000'000'000, none},
      {"17-digit sequence too long", 0, 20, 128, 10'000'000'000'000'000, id_too_long},
      {"last sequence", 0, 20, 8, kMaxSequence - 1, none},
      {"exhausted sequence", 0, 20, 8, kMaxSequence, exhausted},
      {"full before size", 256, 16'385, 129, kMaxSequence, full},
      {"size before ID", 0, 16'385, 129, kMaxSequence, too_large},
      {"ID before sequence", 0, 20, 129, kMaxSequence, id_too_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentState state = EnrolledState();
    state.asset_id = std::string(c.asset_bytes, 'a');
    state = WithPendingEvents(std::move(state), c.pending);
    state.next_event_sequence = c.sequence;
    const AgentState before = state;

    Status pushed =
        OutboundSpool::push(state, EventKind::kFinding, BodyOfEncodedSize(c.body_bytes), 1'000);

    if (c.expected_error.empty()) {
      ASSERT_TRUE(pushed.has_value()) << pushed.error();
      EXPECT_EQ(state.next_event_sequence, c.sequence + 1);
      EXPECT_EQ(state.pending_events.size(), c.pending + 1);
      EXPECT_EQ(state.pending_events.back().event_id,
                OutboundSpool::EventId(state.asset_id, c.sequence));
    } else {
      ASSERT_FALSE(pushed.has_value());
      EXPECT_EQ(pushed.error(), c.expected_error);
      EXPECT_EQ(state, before);
    }
  }
}

// Text that is not UTF-8 would make the stored generation unreadable.
TEST(OutboundSpoolTest, PushRefusesABodyThatIsNotUtf8) {
  for (const nlohmann::json& body : {nlohmann::json("caf\xC3"), nlohmann::json{{"\xFF", 1}},
                                     nlohmann::json::array({"ok", "\xED\xA0\x80"})}) {
    AgentState state = EnrolledState();
    const AgentState before = state;
    Status pushed = OutboundSpool::push(state, EventKind::kFinding, body, 0);
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(pushed.error(), "outbound event body is not valid UTF-8");
    EXPECT_EQ(state, before);
  }
}

// Nested one level too deep for the state reader once the body sits inside
// the state document, a body would make the next generation unreadable.
TEST(OutboundSpoolTest, PushRefusesABodyTooDeepForTheStateDocument) {
  auto nested = [](std::size_t depth) {
    nlohmann::json body = 1;
    for (std::size_t i = 0; i < depth; ++i) body = nlohmann::json::array({body});
    return body;
  };
  TempDir dir;
  StateStore store = CommittedStore(DefaultProtectedFiles(), dir.path().string(), EnrolledState());
  Status too_deep = store.transact([&](AgentState& state) {
    return OutboundSpool::push(state, EventKind::kFinding, nested(kEventBodyDepthLimit + 1), 0);
  });
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error(), kEventTooDeepMessage);
  EXPECT_FALSE(store.fail_closed());

  // The deepest allowed body commits and loads again.
  ASSERT_TRUE(store
                  .transact([&](AgentState& state) {
                    return OutboundSpool::push(state, EventKind::kFinding,
                                               nested(kEventBodyDepthLimit), 0);
                  })
                  .has_value());
  EXPECT_EQ(LoadedState(dir.path().string()), store.state());
}

TEST(OutboundSpoolTest, BatchCopiesTheOldestSixtyFourInSpoolOrder) {
  for (std::size_t pending : {0u, 3u, 64u, 100u}) {
    SCOPED_TRACE(pending);
    const AgentState state = WithPendingEvents(EnrolledState(), pending);
    SpoolBatch batch = OutboundSpool::batch(state);
    const std::size_t expected = std::min<std::size_t>(pending, 64);
    ASSERT_EQ(batch.events.size(), expected);
    ASSERT_EQ(batch.event_ids.size(), expected);
    for (std::size_t i = 0; i < expected; ++i) {
      EXPECT_EQ(batch.events[i], state.pending_events[i]);
      EXPECT_EQ(batch.event_ids[i], state.pending_events[i].event_id);
    }
  }
}

TEST(OutboundSpoolTest, FreeSlotsAndDepthFollowThePendingCount) {
  struct Case {
    std::size_t pending;
    std::size_t free_slots;
  };
  for (const Case& c : {Case{0, 256}, Case{192, 64}, Case{255, 1}, Case{256, 0}, Case{300, 0}}) {
    const AgentState state = WithPendingEvents(EnrolledState(), c.pending);
    EXPECT_EQ(OutboundSpool::free_slots(state), c.free_slots) << c.pending;
    EXPECT_EQ(OutboundSpool::depth(state), c.pending);
  }
}

TEST(OutboundSpoolTest, APushCommittedInATransactionSurvivesAReload) {
  TempDir dir;
  StateStore store = CommittedStore(DefaultProtectedFiles(), dir.path().string(), EnrolledState());

  ASSERT_TRUE(store
                  .transact([](AgentState& state) {
                    return OutboundSpool::push(state, EventKind::kFinding,
                                               nlohmann::json{{"signal", "cpu"}}, 5);
                  })
                  .has_value());

  AgentState loaded = LoadedState(dir.path().string());
  EXPECT_EQ(loaded, store.state());
  EXPECT_EQ(PendingIds(loaded), std::vector<std::string>{"asset-1:0000000000000000"});
  EXPECT_EQ(loaded.next_event_sequence, 1u);
}

TEST(OutboundSpoolTest, ARefusedPushInATransactionWritesNothing) {
  TempDir dir;
  FaultInjectingFiles files(DefaultProtectedFiles());
  StateStore store =
      CommittedStore(files, dir.path().string(), WithPendingEvents(EnrolledState(), 256));
  const AgentState before = store.state();
  files.ClearCalls();

  Status pushed = store.transact([](AgentState& state) {
    return OutboundSpool::push(state, EventKind::kFinding, nlohmann::json{}, 0);
  });

  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error(), kSpoolFullMessage);
  EXPECT_EQ(store.state(), before);
  EXPECT_FALSE(store.fail_closed());
  EXPECT_TRUE(files.calls().empty());
}

class AcknowledgeTest : public ::testing::Test {
 protected:
  AcknowledgeTest()
      : files_(DefaultProtectedFiles()),
        store_(
            CommittedStore(files_, dir_.path().string(), WithPendingEvents(EnrolledState(), 3))) {
    files_.ClearCalls();
  }

  std::string Id(int n) const { return OutboundSpool::EventId("asset-1", n); }

  TempDir dir_;
  FaultInjectingFiles files_;
  StateStore store_;
};

TEST_F(AcknowledgeTest, RemovesTheAcknowledgedEventsKeepingTheOrderOfTheRest) {
  const std::vector<std::string> sent = {Id(0), Id(1), Id(2)};
  const std::uint64_t generation = store_.state().generation;

  ASSERT_TRUE(OutboundSpool::acknowledge(store_, sent, std::vector{Id(1)}).has_value());

  EXPECT_EQ(PendingIds(store_.state()), (std::vector{Id(0), Id(2)}));
  EXPECT_EQ(store_.state().generation, generation + 1);
  EXPECT_EQ(LoadedState(dir_.path().string()), store_.state());

  // The sent list may be any part of the spool.
  ASSERT_TRUE(
      OutboundSpool::acknowledge(store_, std::vector{Id(2), Id(0)}, std::vector{Id(0), Id(2)})
          .has_value());
  EXPECT_TRUE(store_.state().pending_events.empty());
  EXPECT_EQ(store_.state().next_event_sequence, 3u);
}

TEST_F(AcknowledgeTest, AnEmptyAcknowledgementWritesNothing) {
  const AgentState before = store_.state();
  for (const auto& sent : {std::vector<std::string>{}, std::vector{Id(0), Id(1)}}) {
    ASSERT_TRUE(OutboundSpool::acknowledge(store_, sent, {}).has_value());
  }
  EXPECT_EQ(store_.state(), before);
  EXPECT_TRUE(files_.calls().empty());
}

TEST_F(AcknowledgeTest, InvalidListsAreRefusedInOrderAndRemoveNothing) {
  struct Case {
    std::string name;
    std::vector<std::string> sent;
    std::vector<std::string> acknowledged;
    std::string_view expected_error;
  };
  const std::string unknown = Id(9);
  const Case cases[] = {
      {"sent twice", {Id(0), Id(0)}, {}, kDuplicateIdsMessage},
      {"acknowledged twice", {Id(0), Id(1)}, {Id(1), Id(1)}, kDuplicateIdsMessage},
      {"duplicate before not pending", {unknown, unknown}, {}, kDuplicateIdsMessage},
      {"sent but not pending", {Id(0), unknown}, {Id(0)}, kSentNotPendingMessage},
      {"not pending before unsent", {unknown}, {Id(0)}, kSentNotPendingMessage},
      {"acknowledged but not sent", {Id(0)}, {Id(1)}, kUnsentAcknowledgedMessage},
      {"more acknowledged than sent", {Id(0)}, {Id(0), Id(1)}, kUnsentAcknowledgedMessage},
      {"acknowledged with nothing sent", {}, {Id(0)}, kUnsentAcknowledgedMessage},
  };
  const AgentState before = store_.state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status acknowledged = OutboundSpool::acknowledge(store_, c.sent, c.acknowledged);
    ASSERT_FALSE(acknowledged.has_value());
    EXPECT_EQ(acknowledged.error(), c.expected_error);
  }
  EXPECT_EQ(store_.state(), before);
  EXPECT_FALSE(store_.fail_closed());
  EXPECT_TRUE(files_.calls().empty());
}

TEST_F(AcknowledgeTest, AFailClosedStoreRefusesOnlyARealRemoval) {
  MakeFailClosed(store_, files_);
  const AgentState before = store_.state();

  Status removal = OutboundSpool::acknowledge(store_, std::vector{Id(0)}, std::vector{Id(0)});
  ASSERT_FALSE(removal.has_value());
  EXPECT_EQ(removal.error(), kFailClosedMessage);

  // Validation and the empty acknowledgement come first and need no write.
  Status invalid = OutboundSpool::acknowledge(store_, std::vector{Id(0)}, std::vector{Id(1)});
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error(), kUnsentAcknowledgedMessage);
  EXPECT_TRUE(OutboundSpool::acknowledge(store_, std::vector{Id(0)}, {}).has_value());

  EXPECT_EQ(store_.state(), before);
}

TEST_F(AcknowledgeTest, AFailedCommitKeepsEveryEventAndClosesTheStore) {
  const AgentState before = store_.state();
  files_.SetPlan(FailCall(FileOp::kSync));

  Status acknowledged =
      OutboundSpool::acknowledge(store_, std::vector{Id(0), Id(1)}, std::vector{Id(1)});

  ASSERT_FALSE(acknowledged.has_value());
  EXPECT_EQ(store_.state(), before);
  EXPECT_TRUE(store_.fail_closed());
  EXPECT_EQ(PendingIds(LoadedState(dir_.path().string())), (std::vector{Id(0), Id(1), Id(2)}));
}

}  // namespace
}  // namespace quenlow
