// The sync phase of the cycle: the oldest queued events, the accept-jobs flag
// and a heartbeat go out in one signed request; acknowledged events leave the
// spool in one committed transaction; the reply's jobs reach the job step only
// when this cycle accepts jobs.

#include <algorithm>
#include <limits>

#include "collector/collector_rules.h"
#include "main/run_loop.h"
#include "state/outbound_spool.h"
#include "transport/sync_exchange.h"

namespace quenlow {
namespace {

std::uint32_t Saturated32(std::uint64_t value) {
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

Heartbeat BuildHeartbeat(const MetricsSample& sample, std::uint64_t uptime_seconds,
                         const AgentState& state) {
  Heartbeat heartbeat;
  heartbeat.uptime_seconds = uptime_seconds;
  heartbeat.host_cpu_basis_points = BasisPoints(sample.cpu_usage_percent);
  heartbeat.agent_cpu_basis_points = BasisPoints(sample.agent_cpu_usage_percent);
  heartbeat.agent_rss_bytes = sample.agent_rss_bytes;
  heartbeat.memory_used_bytes = sample.memory_used_bytes;
  heartbeat.memory_total_bytes = sample.memory_total_bytes;
  heartbeat.disk_available_bytes = sample.disk_available_bytes;
  heartbeat.disk_total_bytes = sample.disk_total_bytes;
  heartbeat.recognizer_state_bytes = recognizer_state_bytes(state.recognizer);
  heartbeat.spool_depth = Saturated32(OutboundSpool::depth(state));
  return heartbeat;
}

void RunLoop::SyncPhase(CycleState& cycle) {
  const AgentState& state = store_.state();
  SpoolBatch batch = OutboundSpool::batch(state);
  const bool accept_jobs = OutboundSpool::free_slots(state) >= kSyncBatchLimit &&
                           cycle.collection_recorded && cycle.jobs_enabled;

  SyncBody body;
  body.asset_id = job_context_.asset_id;
  body.sent_at_unix_ms = cycle.cycle_time;
  body.accept_jobs = accept_jobs;
  body.heartbeat = BuildHeartbeat(cycle.sample, cycle_collector_.uptime_seconds(), state);
  body.events = std::move(batch.events);

  Result<SyncResponse> response = ExchangeSync(client_, body);
  if (!response.has_value()) {
    (void)Log("transport.sync_failed", "will_retry", deps_.env.WallClockUnixMillis(),
              "network_or_protocol_error");
    Warn("sync failed; durable events retained: " + response.error());
    return;
  }
  cycle.sync_succeeded = true;
  cycle.renewal_requested = response->renew_certificate;

  // The success entry gates what the reply may change.
  bool hand_on = accept_jobs;
  if (!Log("transport.sync_succeeded", "succeeded", deps_.env.WallClockUnixMillis()).has_value()) {
    hand_on = false;
  } else if (Status acknowledged = OutboundSpool::acknowledge(store_, batch.event_ids,
                                                              response->acknowledged_event_ids);
             !acknowledged.has_value()) {
    (void)Log("transport.bad_acknowledgement", "ignored", deps_.env.WallClockUnixMillis(),
              "unsent_event_id");
    Warn("ignored invalid acknowledgement: " + acknowledged.error());
    hand_on = false;
  }

  if (hand_on) {
    cycle.jobs = std::move(response->jobs);
  } else if (!response->jobs.empty()) {
    (void)Log("transport.jobs_ignored", "backpressure", deps_.env.WallClockUnixMillis(),
              "local_safety_gate");
  }
}

}  // namespace quenlow
