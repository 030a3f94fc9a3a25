// Decode of a 12 MiB state next to a plain nlohmann parse of the same text.
// Goal: decode at most 1.5 times the plain parse. The strict parse alone is
// shown too, to tell the reader's share from the record building's.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "state/agent_state_codec.h"
#include "state/sample_state.h"
#include "trust/strict_json.h"

namespace quenlow {
namespace {

// Times both directions of the state codec against plain nlohmann work. One encoded sample state,
// built on first use, is the input of the three parsing benchmarks and the byte count behind every
// throughput figure, so their rates compare directly. The encoder and the plain dump each keep
// their own prebuilt input, so the loops time only the conversion.
constexpr std::size_t k12MiB = 12 << 20;

const SecretString& StateText() {
  // Never freed, so the returned reference stays valid until exit. The library may enter a
  // benchmark function several times while choosing an iteration count, and the static spares each
  // entry a new encoding. The requested size is 12,582,912 - 4,096 = 12,578,816 bytes.
  static const SecretString* text =
      new SecretString(EncodeAgentState(testing::StateOfSize(k12MiB - 4096)).value());
  return *text;
}

void BM_PlainParse(benchmark::State& bench) {
  const SecretString& text = StateText();
  for (auto _ : bench) {
    // The tree is destroyed at the end of each iteration, so freeing it is part of the measured
    // time.
    nlohmann::json document = nlohmann::json::parse(text.view());
    benchmark::DoNotOptimize(document);
  }
  bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_StrictParse(benchmark::State& bench) {
  const SecretString& text = StateText();
  for (auto _ : bench) {
    auto document = ParseStrictJson(text.view());
    benchmark::DoNotOptimize(document);
  }
  bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_DecodeState(benchmark::State& bench) {
  const SecretString& text = StateText();
  for (auto _ : bench) {
    auto state = DecodeAgentState(text.view());
    if (!state.has_value()) bench.SkipWithError("decode failed");
    benchmark::DoNotOptimize(state);
  }
  bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(text.size()));
}

void BM_EncodeState(benchmark::State& bench) {
  static const AgentState* state = new AgentState(testing::StateOfSize(k12MiB - 4096));
  for (auto _ : bench) {
    Result<SecretString> text = EncodeAgentState(*state);
    benchmark::DoNotOptimize(text);
  }
  // The loop has ended and the timer has stopped, so a first call that still has to build the text
  // costs no measured time.
  bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(StateText().size()));
}

void BM_PlainDump(benchmark::State& bench) {
  static const nlohmann::json* document =
      new nlohmann::json(nlohmann::json::parse(StateText().view()));
  for (auto _ : bench) {
    std::string text = document->dump();
    benchmark::DoNotOptimize(text);
  }
  bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(StateText().size()));
}

BENCHMARK(BM_EncodeState)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictParse)->Unit(benchmark::kMillisecond);
// The goal is read by hand as this time over BM_PlainParse: 90 ms against 60 ms would be exactly
// 1.5.
BENCHMARK(BM_DecodeState)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quenlow

BENCHMARK_MAIN();
