#include "state/queue_test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "state/outbound_spool.h"
#include "state/state_test_util.h"

namespace quenlow::testing {

StateStore CommittedStore(ProtectedFiles& files, const std::string& directory, AgentState state) {
  StateStore store = EnrollmentStore(files, directory, std::move(state));
  Status committed = store.commit();
  if (!committed.has_value()) throw std::runtime_error("first commit failed: " + committed.error());
  return store;
}

AgentState LoadedState(const std::string& directory) {
  Result<StateStore> store = StateStore::open(DefaultProtectedFiles(), directory, false);
  if (!store.has_value()) throw std::runtime_error("cannot load: " + store.error());
  return store->state();
}

nlohmann::json BodyOfEncodedSize(std::size_t bytes) { return std::string(bytes - 2, 'x'); }

AgentState WithPendingEvents(AgentState state, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    Status pushed = OutboundSpool::push(state, EventKind::kFinding,
                                        nlohmann::json{{"n", state.next_event_sequence}},
                                        static_cast<UnixMillis>(i));
    if (!pushed.has_value()) {
      // Past the capacity: queue directly, as a state written elsewhere may.
      state.pending_events.push_back(
          {OutboundSpool::EventId(state.asset_id, state.next_event_sequence), 0,
           EventKind::kFinding, nlohmann::json{{"n", state.next_event_sequence}}});
      ++state.next_event_sequence;
    }
  }
  return state;
}

std::vector<std::string> PendingIds(const AgentState& state) {
  std::vector<std::string> ids;
  for (const OutboundEvent& event : state.pending_events) ids.push_back(event.event_id);
  return ids;
}

FaultPlan FailCall(std::optional<FileOp> op, int nth) {
  FaultPlan plan;
  plan.op = op;
  plan.nth = nth;
  return plan;
}

void MakeFailClosed(StateStore& store, FaultInjectingFiles& files) {
  files.SetPlan(FailCall(FileOp::kWrite));
  Result<UnixMillis> advanced = store.advance_wall_clock(store.state().max_seen_unix_ms + 1);
  files.ClearPlan();
  ASSERT_FALSE(advanced.has_value());
  ASSERT_TRUE(store.fail_closed());
}

}  // namespace quenlow::testing
