// One action log line, unflushed and flushed, next to a bare open, write
// and close of the same bytes in the same folder.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench_temp_dir.h"
#include "state/local_action_log.h"

namespace quenlow {
namespace {

ActionLogEntry Entry(const char* action) {
  return {.action = action,
          .asset_id = "7f3c2a10-5b7e-4d21-9a0e-1c2b3d4e5f60",
          .outcome = "succeeded",
          .at_unix_ms = 1'700'000'000'000,
          .job_id = "job-000042",
          .verb = "inventory.collect",
          .reason = std::nullopt};
}

void AppendLine(benchmark::State& bench, const char* action) {
  BenchTempDir dir;
  const std::string log = ActionLogPath(dir.path());
  const ActionLogEntry entry = Entry(action);
  for (auto _ : bench) {
    Status appended = LocalActionLog::append(DefaultProtectedFiles(), log, entry);
    if (!appended.has_value()) {
      bench.SkipWithError(appended.error().c_str());
      return;
    }
  }
  bench.SetBytesProcessed(bench.iterations() *
                          static_cast<std::int64_t>(FormatActionLogLine(entry).size()));
}

// The reference: what appending the same bytes costs without the directory
// check, protection, lock, size query, rotation and flush.
void BareOpenWriteClose(benchmark::State& bench) {
  BenchTempDir dir;
  const std::string path = dir.path() + "/bare.log";
  const std::string line = FormatActionLogLine(Entry("collection.completed"));
  for (auto _ : bench) {
    std::FILE* file = std::fopen(path.c_str(), "ab");
    if (file == nullptr) {
      bench.SkipWithError("cannot open");
      return;
    }
    std::fwrite(line.data(), 1, line.size(), file);
    std::fclose(file);
  }
  bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(line.size()));
}

void BM_ActionLogLine(benchmark::State& bench) { AppendLine(bench, "collection.completed"); }
void BM_ActionLogLine_Reference(benchmark::State& bench) { BareOpenWriteClose(bench); }
BENCHMARK(BM_ActionLogLine);
BENCHMARK(BM_ActionLogLine_Reference);

// Flushed lines wait for the disk: compare wall times too.
void BM_ActionLogFlushedLine(benchmark::State& bench) { AppendLine(bench, "job.finished"); }
void BM_ActionLogFlushedLine_Reference(benchmark::State& bench) { BareOpenWriteClose(bench); }
BENCHMARK(BM_ActionLogFlushedLine)->UseRealTime();
BENCHMARK(BM_ActionLogFlushedLine_Reference)->UseRealTime();

}  // namespace
}  // namespace quenlow
