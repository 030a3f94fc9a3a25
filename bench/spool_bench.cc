// Push and commit of one event with the spool empty and with 255 events
// already queued, next to a transaction that only moves the clock.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_temp_dir.h"
#include "state/outbound_spool.h"
#include "state/state_store.h"

namespace quenlow {
namespace {

constexpr UnixMillis kNow = 1'700'000'000'000;

nlohmann::json FindingBody(std::uint64_t n) {
  return {{"bucket", n % 168},   {"deviation", 4.25}, {"mean", 31.5},
          {"signal", "cpu_pct"}, {"stddev", 3.125},   {"value", 97.0}};
}

AgentState EnrolledState() {
  AgentState state;
  state.server_url = "https://control.example.test";
  state.asset_id = "7f3c2a10-5b7e-4d21-9a0e-1c2b3d4e5f60";
  state.tenant_id = "tenant-1";
  state.allowed_verbs = {"inventory.collect", "metrics.collect"};
  state.server_job_key_hex = std::string(64, 'a');
  state.agent_signing_key_hex = SecretString(std::string(64, '1'));
  state.client_certificate_chain_pem = std::string(1'200, 'C');
  state.client_private_key_pem = SecretString(std::string(240, 'K'));
  return state;
}

// A committed store in `directory` with `depth` findings queued.
StateStore StoreWithDepth(const std::string& directory, std::size_t depth) {
  AgentState state = EnrolledState();
  for (std::size_t i = 0; i < depth; ++i) {
    (void)OutboundSpool::push(state, EventKind::kFinding, FindingBody(i), kNow);
  }
  auto opened = DefaultProtectedFiles().ensure_state_directory(directory);
  if (!opened.has_value()) std::abort();
  StateStore store = StateStore::ForEnrollment(std::move(opened).value(), state);
  (void)store.commit();
  return store;
}

Status PushOne(StateStore& store) {
  return store.transact([](AgentState& state) {
    return OutboundSpool::push(state, EventKind::kFinding, FindingBody(state.next_event_sequence),
                               kNow);
  });
}

void BM_SpoolPushCommit(benchmark::State& bench) {
  BenchTempDir dir;
  StateStore store = StoreWithDepth(dir.path(), static_cast<std::size_t>(bench.range(0)));
  for (auto _ : bench) {
    bool ok = PushOne(store).has_value();
    bench.PauseTiming();
    if (ok) {
      // Back to the same depth for the next round.
      const std::string id = store.state().pending_events.back().event_id;
      ok = OutboundSpool::acknowledge(store, std::vector{id}, std::vector{id}).has_value();
    }
    bench.ResumeTiming();
    if (!ok) {
      bench.SkipWithError("push or acknowledgement failed");
      return;
    }
  }
}
BENCHMARK(BM_SpoolPushCommit)->Arg(0)->Arg(255)->UseRealTime();

// The reference: a transaction of the same store that only moves the clock.
// It too follows an untimed commit, because a commit right after another
// waits longer for the disk than a lone one.
void BM_SpoolPushCommit_Reference(benchmark::State& bench) {
  BenchTempDir dir;
  StateStore store = StoreWithDepth(dir.path(), static_cast<std::size_t>(bench.range(0)));
  UnixMillis now = kNow;
  for (auto _ : bench) {
    bench.PauseTiming();
    const bool untimed = store.advance_wall_clock(++now).has_value();
    bench.ResumeTiming();
    if (!untimed || !store.advance_wall_clock(++now).has_value()) {
      bench.SkipWithError("commit failed");
      return;
    }
  }
}
BENCHMARK(BM_SpoolPushCommit_Reference)->Arg(0)->Arg(255)->UseRealTime();

}  // namespace
}  // namespace quenlow
