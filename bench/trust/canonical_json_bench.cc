// Canonical encoding next to nlohmann's dump() of the same value (goal: at
// most 1.5 times the dump time).

#include <benchmark/benchmark.h>

#include "bench_values.h"
#include "trust/canonical_json.h"

namespace quenlow {
namespace {

void BM_CanonicalEncode(benchmark::State& state) {
  // Built before the loop, so building it is not timed.
  const nlohmann::json value = bench::EventBody(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = CanonicalJson::Encode(value);
    bytes = encoded->size();
    benchmark::DoNotOptimize(encoded);
  }
  // Each pass encodes the same value, so the last output's length times the iterations is the
  // total output. The reference counts its own dump's length, so compare times, not byte rates, if
  // the two lengths differ.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_CanonicalEncode_Reference(benchmark::State& state) {
  const nlohmann::json value = bench::EventBody(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string dumped = value.dump();
    bytes = dumped.size();
    benchmark::DoNotOptimize(dumped);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// Has no dump() counterpart and sets no byte count, so it reports time per call only.
void BM_CanonicalSignedBody(benchmark::State& state) {
  const nlohmann::json value = bench::EventBody(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto canonical = CanonicalJson::SignedBody(value);
    benchmark::DoNotOptimize(canonical);
  }
}

// The arguments are target sizes in bytes: 16 << 10 is 16384 and 1 << 20 is 1048576.
BENCHMARK(BM_CanonicalEncode)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_CanonicalEncode_Reference)->Arg(16 << 10)->Arg(1 << 20);
BENCHMARK(BM_CanonicalSignedBody)->Arg(16 << 10);

}  // namespace
}  // namespace quenlow
