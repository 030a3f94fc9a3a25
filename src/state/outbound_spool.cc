/*
 * Queues events inside the agent state, offers the oldest for sending and drops the acknowledged
 * ones. push gives an event an ID built from the asset and a running sequence number, batch copies
 * from the front of the queue, and acknowledge removes by ID. push edits the state it is handed
 * and relies on the caller's transaction, while acknowledge runs its own on the store.
 */
#include "state/outbound_spool.h"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "base/json_writer.h"
#include "base/utf8.h"
#include "state/json_value_writer.h"

namespace quenlow {
namespace {

constexpr std::size_t kSequenceDigits = 16;

// Whether `ids` names some ID twice.
bool HasDuplicates(std::span<const std::string> ids) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(ids.size());
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) return true;
  }
  return false;
}

}  // namespace

std::string OutboundSpool::EventId(std::string_view asset_id, std::uint64_t sequence) {
  std::string digits = std::to_string(sequence);
  std::string id;
  id.reserve(asset_id.size() + 1 + std::max(digits.size(), kSequenceDigits));
  id.append(asset_id).push_back(':');
  // Pads but never cuts: sequence 42 becomes fourteen zeros and "42", while a 17-digit number is
  // kept whole. Up to 16 digits, the IDs of one asset therefore sort as text in sequence order.
  if (digits.size() < kSequenceDigits) id.append(kSequenceDigits - digits.size(), '0');
  id.append(digits);
  return id;
}

// Text that is not UTF-8 would be written as is and make the whole
// generation unreadable, so it is an encoding failure here.
Result<std::size_t> OutboundSpool::encoded_body_size(const nlohmann::json& body) {
  // The body is encoded just to be measured and the text is then dropped. The length is in bytes
  // after escaping, so {"a":1} counts as 7.
  JsonWriter writer;
  WriteJsonValue(body, writer);
  // Either would make the whole stored generation unreadable.
  if (!IsValidUtf8(writer.text().view())) return Err("outbound event body is not valid UTF-8");
  if (writer.max_depth() > kEventBodyDepthLimit) return Err(std::string(kEventTooDeepMessage));
  return writer.text().size();
}

Status OutboundSpool::push(AgentState& state, EventKind kind, nlohmann::json body,
                           UnixMillis captured_at_unix_ms) {
  if (state.pending_events.size() >= kSpoolCapacity) return Err(std::string(kSpoolFullMessage));
  ASSIGN_OR_RETURN(std::size_t body_size, encoded_body_size(body));
  if (body_size > kEventBodyLimit) return Err(std::string(kEventTooLargeMessage));
  std::string event_id = EventId(state.asset_id, state.next_event_sequence);
  if (event_id.size() > kEventIdLimit) return Err(std::string(kEventIdTooLongMessage));
  // The increment below needs room. At the maximum the counter would wrap to 0 and repeat old IDs,
  // so the maximum itself is never given to an event.
  if (state.next_event_sequence == std::numeric_limits<std::uint64_t>::max()) {
    return Err(std::string(kSequenceExhaustedMessage));
  }

  // Room first, so that a lack of memory cannot leave the counter raised
  // without its event.
  state.pending_events.reserve(state.pending_events.size() + 1);
  state.pending_events.push_back(OutboundEvent{
      .event_id = std::move(event_id),
      .captured_at_unix_ms = captured_at_unix_ms,
      .kind = kind,
      .body = std::move(body),
  });
  ++state.next_event_sequence;
  return Ok();
}

SpoolBatch OutboundSpool::batch(const AgentState& state) {
  const std::size_t count = std::min(kSyncBatchLimit, state.pending_events.size());
  SpoolBatch batch;
  // The originals stay queued, so the same events are offered again until acknowledge erases them.
  // With 100 pending the first 64 are taken, with 10 all 10.
  batch.events.assign(state.pending_events.begin(), state.pending_events.begin() + count);
  batch.event_ids.reserve(count);
  for (const OutboundEvent& event : batch.events) batch.event_ids.push_back(event.event_id);
  return batch;
}

std::size_t OutboundSpool::free_slots(const AgentState& state) {
  const std::size_t pending = state.pending_events.size();
  // The sizes are unsigned: with 300 pending, a plain subtraction would wrap to a huge number
  // instead of giving 0.
  return pending >= kSpoolCapacity ? 0 : kSpoolCapacity - pending;
}

std::size_t OutboundSpool::depth(const AgentState& state) { return state.pending_events.size(); }

Status OutboundSpool::acknowledge(StateStore& store, std::span<const std::string> sent_ids,
                                  std::span<const std::string> acknowledged_ids) {
  if (HasDuplicates(sent_ids) || HasDuplicates(acknowledged_ids)) {
    return Err(std::string(kDuplicateIdsMessage));
  }

  const std::vector<OutboundEvent>& pending = store.state().pending_events;
  std::unordered_set<std::string_view> pending_ids;
  pending_ids.reserve(pending.size());
  for (const OutboundEvent& event : pending) pending_ids.insert(event.event_id);
  // An ID that has already been acknowledged and erased is no longer in the set, so a stale batch
  // is refused here.
  for (const std::string& id : sent_ids) {
    if (!pending_ids.contains(id)) return Err(std::string(kSentNotPendingMessage));
  }

  // As neither list repeats an ID, a longer acknowledged list must name something unsent, and the
  // set below need not be built.
  if (acknowledged_ids.size() > sent_ids.size()) {
    return Err(std::string(kUnsentAcknowledgedMessage));
  }
  const std::unordered_set<std::string_view> sent(sent_ids.begin(), sent_ids.end());
  for (const std::string& id : acknowledged_ids) {
    if (!sent.contains(id)) return Err(std::string(kUnsentAcknowledgedMessage));
  }

  // Placed after the checks, so a bad sent list is reported even when nothing was acknowledged.
  if (acknowledged_ids.empty()) return Ok();

  // Copies: the views above point into the live state, which the
  // transaction replaces on failure.
  const std::unordered_set<std::string> acknowledged(acknowledged_ids.begin(),
                                                     acknowledged_ids.end());
  return store.transact([&acknowledged](AgentState& state) {
    std::erase_if(state.pending_events, [&acknowledged](const OutboundEvent& event) {
      return acknowledged.contains(event.event_id);
    });
    return Ok();
  });
}

}  // namespace quenlow
