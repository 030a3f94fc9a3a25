// One cycle's observation work: measure the machine (collect_metrics on the
// real system) and fold seven signals into a mature recognizer. The goal is
// well under 1 ms of CPU per cycle. Reference in the same run: reading
// /proc/meminfo once through the platform's file interface.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "collector/collector.h"
#include "platform/env.h"
#include "platform/system_info.h"
#include "recognizer/recognizer.h"

namespace quenlow {
namespace {

constexpr UnixMillis kMonday = 1'704'067'200'000;  // 2024-01-01T00:00:00Z
constexpr UnixMillis kCycle = 60'000;

SignalMap CycleSignals(const MetricsSample& sample, int cycle) {
  SignalMap signals;
  signals["cpu"] = sample.cpu_usage_percent;
  signals["memory_pct"] = 40.0 + (cycle % 7);
  signals["disk_used_pct"] = 55.0 + (cycle % 3) * 0.01;
  signals["worst_disk_used_pct"] = 71.5;
  signals["process_count"] = 180 + (cycle % 11);
  signals["automatic_services_stopped"] = cycle % 2;
  signals["system_errors_last_hour"] = cycle % 5;
  return signals;
}

// A recognizer that has seen a few weeks of cycles in every window.
Recognizer MatureRecognizer() {
  Recognizer recognizer;
  MetricsSample sample;
  for (int cycle = 0; cycle < 12 * 40; ++cycle) {
    sample.cpu_usage_percent = static_cast<float>(10 + cycle % 13);
    recognizer.observe(CycleSignals(sample, cycle), kMonday + (cycle % 12) * 4 * 3'600'000LL + 1);
  }
  return recognizer;
}

void BM_ReferenceReadMeminfo(benchmark::State& state) {
  std::array<std::uint8_t, 8192> buffer;
  for (auto _ : state) {
    auto file = DefaultEnv().OpenForRead("/proc/meminfo");
    if (!file.has_value()) {
      state.SkipWithError("cannot open /proc/meminfo");
      break;
    }
    std::size_t total = 0;
    for (;;) {
      auto n = (*file)->Read(buffer);
      if (!n.has_value() || *n == 0) break;
      total += *n;
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_ReferenceReadMeminfo);

void BM_CollectMetrics(benchmark::State& state) {
  Collector collector(NewSystemInfo());
  for (auto _ : state) benchmark::DoNotOptimize(collector.collect_metrics());
}
BENCHMARK(BM_CollectMetrics);

void BM_ObserveSevenSignals(benchmark::State& state) {
  const Recognizer mature = MatureRecognizer();
  Recognizer recognizer = mature;
  MetricsSample sample;
  sample.cpu_usage_percent = 12;
  int cycle = 0;
  for (auto _ : state) {
    auto findings = recognizer.observe(CycleSignals(sample, cycle), kMonday + cycle * kCycle);
    benchmark::DoNotOptimize(findings);
    ++cycle;
  }
}
BENCHMARK(BM_ObserveSevenSignals);

// What the run loop does per cycle: measure, build the signals, copy the
// stored recognizer and feed the copy.
void BM_Cycle(benchmark::State& state) {
  Collector collector(NewSystemInfo());
  Recognizer stored = MatureRecognizer();
  int cycle = 0;
  for (auto _ : state) {
    const MetricsSample sample = collector.collect_metrics();
    Recognizer working = stored;
    auto findings = working.observe(CycleSignals(sample, cycle), kMonday + cycle * kCycle);
    benchmark::DoNotOptimize(findings);
    stored = std::move(working);
    ++cycle;
  }
}
BENCHMARK(BM_Cycle);

}  // namespace
}  // namespace quenlow

BENCHMARK_MAIN();
