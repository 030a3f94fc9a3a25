// Peak heap of loading a 12 MiB state generation (StateStore::open: file
// read, decode, choice), as a ratio to the file size: the counter
// "peak_per_file_byte". Two files: the sample state (events and learned
// signals) and an enrolled state padded to 12 MiB with an unknown member made
// of small objects, which the reader must skip without building. The
// reference builds the whole document as a plain nlohmann tree from the same
// text, which is what keeping every member would cost.
// Goal: at most 3 bytes of heap per byte of file.
//
// This binary replaces the global operator new and delete to count bytes in
// use, so it holds nothing but these benchmarks.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <nlohmann/json.hpp>
#include <string>

#include "bench_temp_dir.h"
#include "platform/protected_files.h"
#include "state/agent_state_codec.h"
#include "state/sample_state.h"
#include "state/state_store.h"

namespace {

constexpr std::size_t kHeader = 16;
std::size_t g_in_use = 0;
std::size_t g_peak = 0;

void* Allocate(std::size_t size) {
  auto* base = static_cast<char*>(std::malloc(size + kHeader));
  if (base == nullptr) throw std::bad_alloc();
  std::memcpy(base, &size, sizeof(size));
  g_in_use += size;
  if (g_in_use > g_peak) g_peak = g_in_use;
  return base + kHeader;
}

void Release(void* pointer) noexcept {
  if (pointer == nullptr) return;
  char* base = static_cast<char*>(pointer) - kHeader;
  std::size_t size;
  std::memcpy(&size, base, sizeof(size));
  g_in_use -= size;
  std::free(base);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* pointer) noexcept { Release(pointer); }
void operator delete[](void* pointer) noexcept { Release(pointer); }
void operator delete(void* pointer, std::size_t) noexcept { Release(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { Release(pointer); }
void operator delete(void* pointer, const std::nothrow_t&) noexcept { Release(pointer); }
void operator delete[](void* pointer, const std::nothrow_t&) noexcept { Release(pointer); }

namespace quenlow {
namespace {

constexpr std::size_t k12MiB = 12 << 20;

// An enrolled state with an unknown member of small objects in front, the
// whole text just below 12 MiB.
std::string PaddedText() {
  const std::string state(EncodeAgentState(testing::EnrolledState())->view());
  const std::string object = R"({"a":1,"b":[2,"c"]},)";
  std::string text = R"({"padding":[)";
  while (text.size() + object.size() + state.size() + 2 < k12MiB) text += object;
  text.back() = ']';
  text += ',';
  text += state.substr(1);
  return text;
}

const std::string& Text(int which) {
  static const std::string* sample =
      new std::string(EncodeAgentState(testing::StateOfSize(k12MiB - 4096))->view());
  static const std::string* padded = new std::string(PaddedText());
  return which == 0 ? *sample : *padded;
}

const char* Name(int which) { return which == 0 ? "sample" : "padded"; }

// Reports the peak heap above what was in use before, per byte of text.
class PeakMeter {
 public:
  PeakMeter() : before_(g_in_use) { g_peak = g_in_use; }
  std::size_t Peak() const { return g_peak - before_; }

 private:
  std::size_t before_;
};

void Report(benchmark::State& bench, std::size_t peak, std::size_t file_size) {
  bench.counters["peak_per_file_byte"] = static_cast<double>(peak) / static_cast<double>(file_size);
  bench.counters["file_MiB"] = static_cast<double>(file_size) / (1 << 20);
  bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(file_size));
}

void BM_LoadPeakMemory(benchmark::State& bench) {
  const int which = static_cast<int>(bench.range(0));
  bench.SetLabel(Name(which));
  BenchTempDir dir;
  std::ofstream(dir.path() + "/state-b.json", std::ios::binary) << Text(which);
  ProtectedFiles& files = DefaultProtectedFiles();
  std::size_t peak = 0;
  for (auto _ : bench) {
    PeakMeter meter;
    Result<StateStore> store = StateStore::open(files, dir.path(), false);
    if (!store.has_value()) bench.SkipWithError(store.error().c_str());
    peak = std::max(peak, meter.Peak());
  }
  Report(bench, peak, Text(which).size());
}

void BM_LoadPeakMemory_Reference(benchmark::State& bench) {
  const int which = static_cast<int>(bench.range(0));
  bench.SetLabel(Name(which));
  std::size_t peak = 0;
  for (auto _ : bench) {
    PeakMeter meter;
    nlohmann::json document = nlohmann::json::parse(Text(which));
    benchmark::DoNotOptimize(document);
    peak = std::max(peak, meter.Peak());
  }
  Report(bench, peak, Text(which).size());
}

BENCHMARK(BM_LoadPeakMemory_Reference)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadPeakMemory)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quenlow
