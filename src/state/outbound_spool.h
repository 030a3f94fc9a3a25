#pragma once

// The durable queue of events the control plane has not acknowledged yet
// (`pending_events` with `next_event_sequence` in the agent state). An event
// pushed and committed stays until an acknowledgement that names it is
// committed; a failed sync simply leaves it for the next one.
//
// Not thread-safe: used by the one task that owns the state store.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_limits.h"
#include "base/result.h"
#include "state/agent_state.h"
#include "state/agent_state_codec.h"
#include "state/state_store.h"

namespace quenlow {

// A push is refused when this many or more events are pending.
inline constexpr std::size_t kSpoolCapacity = 256;
// Largest compact encoding of one event body.
inline constexpr std::size_t kEventBodyLimit = 16'384;
// Deepest nesting of a body: the state document holds it inside
// kEventBodyEnclosingDepth containers, and the reader refuses a document
// nested deeper than kMaxJsonDepth.
inline constexpr std::size_t kEventBodyDepthLimit = kMaxJsonDepth - kEventBodyEnclosingDepth;
// Longest event ID, in bytes.
inline constexpr std::size_t kEventIdLimit = 145;
// Events offered in one sync request.
inline constexpr std::size_t kSyncBatchLimit = 64;

inline constexpr std::string_view kSpoolFullMessage = "outbound spool is full";
inline constexpr std::string_view kEventTooLargeMessage = "outbound event exceeds the size limit";
inline constexpr std::string_view kEventTooDeepMessage = "outbound event exceeds the nesting limit";
inline constexpr std::string_view kEventIdTooLongMessage =
    "outbound event ID exceeds the size limit";
inline constexpr std::string_view kSequenceExhaustedMessage = "event sequence exhausted";
inline constexpr std::string_view kDuplicateIdsMessage = "event ID lists contain duplicates";
inline constexpr std::string_view kSentNotPendingMessage =
    "sync batch named an event that was not pending";
inline constexpr std::string_view kUnsentAcknowledgedMessage =
    "server acknowledged an event that was not in this sync request";

// What one sync request carries: copies of the oldest pending events and
// their IDs, in spool order.
struct SpoolBatch {
  std::vector<OutboundEvent> events;
  std::vector<std::string> event_ids;
};

class OutboundSpool {
 public:
  OutboundSpool() = delete;

  // Appends one event to `state`. Does not commit: run it inside a
  // transaction of the state store so that a refused or uncommitted push
  // leaves no trace. Every check runs before anything changes, so a refusal
  // leaves `state` (and `next_event_sequence`) as it was.
  static Status push(AgentState& state, EventKind kind, nlohmann::json body,
                     UnixMillis captured_at_unix_ms);

  // The first min(64, pending) events, copied.
  static SpoolBatch batch(const AgentState& state);

  // 256 minus the pending events; 0 when more are pending (a state written
  // elsewhere).
  static std::size_t free_slots(const AgentState& state);

  // The number of pending events (the heartbeat's spool depth).
  static std::size_t depth(const AgentState& state);

  // Checks the IDs sent in the last sync request and those the control
  // plane acknowledged, then removes the acknowledged events in one
  // transaction. A refused list changes nothing; an empty acknowledgement
  // writes nothing.
  static Status acknowledge(StateStore& store, std::span<const std::string> sent_ids,
                            std::span<const std::string> acknowledged_ids);

  // asset_id + ":" + the sequence with at least 16 digits.
  static std::string EventId(std::string_view asset_id, std::uint64_t sequence);

  // The length of `body`'s compact encoding as the state file holds it: the
  // measure of the body limit, which other size limits on generic values
  // (job payloads and results) share. Text that is not UTF-8 cannot be
  // stored and fails.
  static Result<std::size_t> encoded_body_size(const nlohmann::json& body);
};

}  // namespace quenlow
