// A batch of 64 allowed jobs end to end (checks with signature verification,
// the started commit, the handler, the finished commit, the queued report)
// next to the floor of the durable writes it needs: one write + fsync +
// rename + directory fsync of a state of the same size, repeated as often
// as the batch commits (three times per job). Both halves run in every
// iteration, one after the other, so that a busy machine slows both alike;
// the "ratio" counter is batch time over floor time (wall clock: the work is
// bound by the disk). Goal: at most 1.5.
//
// Arguments: the size of the state before the batch (an enrolled state, or
// one of about 1 MiB), and whether the local action log is the real one
// (whose job lines are flushed too) or discarded.
//
// The clock stands still, so no job commits its job time; with a moving
// clock each job adds that commit, and the floor would count it as well.
//
// Run each case in a process of its own (bench/run_commit_bench.sh): glibc
// raises its mmap threshold when a large block is freed, so a case that
// runs after another one allocates differently from a case run alone.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_temp_dir.h"
#include "executor/job_pipeline.h"
#include "executor/job_step.h"
#include "platform/protected_files.h"
#include "state/action_log_sink.h"
#include "state/agent_state_codec.h"
#include "state/local_action_log.h"
#include "state/sample_state.h"
#include "state/state_directory.h"
#include "trust/signing.h"

namespace quenlow {
namespace {

using Clock = std::chrono::steady_clock;

constexpr UnixMillis kJobTime = 1'700'000'000'000;
constexpr int kJobs = 64;
constexpr int kCommitsPerJob = 3;

const AgentSigningKey& ControlPlaneKey() {
  static const AgentSigningKey key = *AgentSigningKey::FromSeedHex(std::string(64, '7'));
  return key;
}

AgentState BatchState(std::size_t base_bytes) {
  AgentState state = base_bytes == 0 ? testing::EnrolledState() : testing::StateOfSize(base_bytes);
  state.asset_id = "asset-1";
  state.allowed_verbs = {"metrics.report"};
  state.server_job_key_hex = ControlPlaneKey().PublicKeyHex();
  state.max_seen_unix_ms = kJobTime;
  return state;
}

std::vector<SignedJob> SignedJobs() {
  std::vector<SignedJob> jobs;
  for (int i = 0; i < kJobs; ++i) {
    SignedJob job{1,
                  "job-" + std::to_string(i),
                  "asset-1",
                  "metrics.report",
                  nlohmann::json::object(),
                  kJobTime + 60'000,
                  ""};
    const nlohmann::json body = {
        {"protocol_version", 1},    {"id", job.id},
        {"asset_id", job.asset_id}, {"verb", job.verb},
        {"payload", job.payload},   {"not_after_unix_ms", job.not_after_unix_ms}};
    job.signature_hex = *SignBodyHex(SigningDomain::kJob, body, ControlPlaneKey());
    jobs.push_back(std::move(job));
  }
  return jobs;
}

class DiscardingLog final : public ActionLogSink {
 public:
  Status Append(const std::string&, const ActionLogEntry&) override { return Ok(); }
};

// What a metrics.report result looks like, without measuring anything.
class FixedHandlers final : public JobHandlers {
 public:
  Result<nlohmann::json> Run(std::string_view, const nlohmann::json&) override {
    return nlohmann::json{
        {"agent_cpu_usage_percent", 0.5},      {"agent_rss_bytes", 9'000'000},
        {"cpu_usage_percent", 12.5},           {"disk_available_bytes", 100'000'000'000},
        {"disk_total_bytes", 250'000'000'000}, {"memory_total_bytes", 16'000'000'000},
        {"memory_used_bytes", 6'000'000'000},  {"worst_disk_used_percent", 61.0}};
  }
};

// Runs the batch into a fresh state directory; returns its wall time and
// the size of the state at its end.
struct BatchRun {
  double seconds;
  std::size_t final_state_bytes;
};

BatchRun RunBatch(const AgentState& start, const std::vector<SignedJob>& jobs, bool real_log) {
  ProtectedFiles& files = DefaultProtectedFiles();
  BenchTempDir dir;
  auto directory = files.ensure_state_directory(dir.path());
  if (!directory.has_value()) std::abort();
  StateStore store = StateStore::ForEnrollment(std::move(*directory), start);
  if (!store.commit_first_generation().has_value()) std::abort();
  Result<Ed25519PublicKey> server_key = ParseServerKey(ControlPlaneKey().PublicKeyHex());
  const JobContext context{"asset-1", *server_key, start.allowed_verbs};
  LocalActionLogSink local_log(files);
  DiscardingLog discarding_log;
  FixedHandlers handlers;
  JobPipeline pipeline({
      .store = store,
      .log = real_log ? static_cast<ActionLogSink&>(local_log) : discarding_log,
      .log_path = ActionLogPath(dir.path()),
      .context = context,
      .handlers = handlers,
      .wall_clock = [] { return kJobTime; },
      .warn = [](std::string_view) { std::abort(); },
  });

  const Clock::time_point begin = Clock::now();
  Result<JobStepSummary> summary = RunJobStep(jobs, pipeline, [] { return false; });
  const Clock::time_point end = Clock::now();
  if (!summary.has_value() || summary->jobs_processed != jobs.size() ||
      store.state().pending_events.size() != start.pending_events.size() + jobs.size()) {
    std::abort();
  }
  return {std::chrono::duration<double>(end - begin).count(),
          EncodeAgentState(store.state()).value().size()};
}

// The durable replacement a commit needs, `times` times, of `bytes` bytes.
double RunFloor(std::size_t bytes, int times) {
  BenchTempDir dir;
  auto directory = DefaultProtectedFiles().ensure_state_directory(dir.path());
  if (!directory.has_value()) std::abort();
  const std::string text(bytes, 'x');
  const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
  const std::string target(kStateFileB);
  const std::string temporary = target + ".new";

  const Clock::time_point begin = Clock::now();
  for (int i = 0; i < times; ++i) {
    // As a commit does: look for a leftover temporary, create a new one.
    auto leftover = (*directory)->EntryExists(temporary);
    auto file = (*directory)->open_protected_file(temporary, ProtectedOpenMode::kCreateNew);
    if (!leftover.has_value() || *leftover || !file.has_value() ||
        !(*file)->Write({data, text.size()}).has_value() || !(*file)->Sync().has_value() ||
        !(*file)->Close().has_value() || !(*directory)->Rename(temporary, target).has_value() ||
        !(*directory)->Sync().has_value()) {
      std::abort();
    }
  }
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

void BM_JobBatch64(benchmark::State& bench) {
  const AgentState start = BatchState(static_cast<std::size_t>(bench.range(0)));
  const bool real_log = bench.range(1) != 0;
  const std::vector<SignedJob> jobs = SignedJobs();
  const std::size_t start_bytes = EncodeAgentState(start).value().size();

  double batch_total = 0;
  double floor_total = 0;
  for (auto _ : bench) {
    const BatchRun batch = RunBatch(start, jobs, real_log);
    // The batch's commits grow the state from its start to its final size.
    const double floor =
        RunFloor((start_bytes + batch.final_state_bytes) / 2, kJobs * kCommitsPerJob);
    bench.SetIterationTime(batch.seconds);
    batch_total += batch.seconds;
    floor_total += floor;
  }
  const auto iterations = static_cast<double>(bench.iterations());
  bench.counters["batch_ms"] = 1e3 * batch_total / iterations;
  bench.counters["floor_ms"] = 1e3 * floor_total / iterations;
  bench.counters["ratio"] = batch_total / floor_total;
}

BENCHMARK(BM_JobBatch64)
    ->ArgNames({"state_bytes", "real_log"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1 << 20, 0})
    ->Args({1 << 20, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

}  // namespace
}  // namespace quenlow

BENCHMARK_MAIN();
