// The strict reader next to nlohmann's own parse() of the same text.

#include <benchmark/benchmark.h>

#include "bench_values.h"
#include "trust/strict_json.h"

namespace quenlow {
namespace {

void BM_ParseStrictJson(benchmark::State& state) {
  const std::string text = bench::EventBody(static_cast<std::size_t>(state.range(0))).dump();
  // The parsed value dies at the end of each pass, so freeing it is timed too, here and in the
  // reference.
  for (auto _ : state) {
    auto value = ParseStrictJson(text);
    benchmark::DoNotOptimize(value);
  }
  // Counts input bytes; both benchmarks read the same deterministic text, so their rates compare
  // directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseStrictJson_Reference(benchmark::State& state) {
  const std::string text = bench::EventBody(static_cast<std::size_t>(state.range(0))).dump();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Change this size together with the reference's, or the two would read different texts.
BENCHMARK(BM_ParseStrictJson)->Arg(1 << 20);
BENCHMARK(BM_ParseStrictJson_Reference)->Arg(1 << 20);

}  // namespace
}  // namespace quenlow
