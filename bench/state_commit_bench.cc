// Commit of a 4 MiB and a 12 MiB state (encode, leftover check, protected
// exclusive create, write, fsync, close, rename, directory fsync) next to
// the bare file work on the same bytes: the same file calls without the
// encoding, as BM_StateCommit_Reference (and, under a second name,
// BM_StateTransact_Reference).
// Goal: commit at most 1.3 times the bare work (wall clock: the work is
// bound by the disk). The transaction adds the snapshot copy on top; it is
// measured for information.
//
// Run each case in a process of its own with bench/run_commit_bench.sh,
// which also prints the ratios: glibc raises its mmap threshold when a large
// block is freed, so a case that runs after another one allocates
// differently from a case run alone.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "platform/protected_files.h"
#include "state/agent_state_codec.h"
#include "state/sample_state.h"
#include "state/state_directory.h"
#include "state/state_store.h"

namespace quenlow {
namespace {

namespace fs = std::filesystem;

// A scratch state directory on the same file system as the tests use.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("quenlow-bench-" + std::to_string(random()));
    fs::create_directory(path_);
  }
  ~ScratchDirectory() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

std::unique_ptr<ProtectedDirectory> OpenScratch(const ScratchDirectory& dir) {
  auto opened = DefaultProtectedFiles().ensure_state_directory(dir.path());
  if (!opened.has_value()) std::abort();
  return std::move(opened).value();
}

StateStore StoreWithStateOfSize(const ScratchDirectory& dir, std::size_t bytes) {
  StateStore store = StateStore::ForEnrollment(OpenScratch(dir), testing::StateOfSize(bytes));
  if (!store.commit().has_value()) std::abort();
  return store;
}

void BM_StateCommit(benchmark::State& bench) {
  ScratchDirectory dir;
  StateStore store = StoreWithStateOfSize(dir, static_cast<std::size_t>(bench.range(0)));
  for (auto _ : bench) {
    if (!store.commit().has_value()) bench.SkipWithError("commit failed");
  }
  bench.SetBytesProcessed(bench.iterations() * bench.range(0));
}

void BM_StateTransact(benchmark::State& bench) {
  ScratchDirectory dir;
  StateStore store = StoreWithStateOfSize(dir, static_cast<std::size_t>(bench.range(0)));
  for (auto _ : bench) {
    Status status = store.transact([](AgentState& state) {
      ++state.next_event_sequence;
      return Ok();
    });
    if (!status.has_value()) bench.SkipWithError("transaction failed");
  }
  bench.SetBytesProcessed(bench.iterations() * bench.range(0));
}

// The same bytes written the way a commit writes them, without encoding.
void BM_StateCommit_Reference(benchmark::State& bench) {
  ScratchDirectory dir;
  std::unique_ptr<ProtectedDirectory> directory = OpenScratch(dir);
  SecretString text =
      EncodeAgentState(testing::StateOfSize(static_cast<std::size_t>(bench.range(0)))).value();
  const std::string target(kStateFileB);
  const std::string temporary = target + ".new";
  for (auto _ : bench) {
    auto leftover = directory->EntryExists(temporary);
    auto file = directory->open_protected_file(temporary, ProtectedOpenMode::kCreateNew);
    if (!leftover.has_value() || *leftover || !file.has_value() ||
        !(*file)->Write(text.bytes()).has_value() || !(*file)->Sync().has_value() ||
        !(*file)->Close().has_value() || !directory->Rename(temporary, target).has_value() ||
        !directory->Sync().has_value()) {
      bench.SkipWithError("file work failed");
    }
  }
  bench.SetBytesProcessed(bench.iterations() * bench.range(0));
}

constexpr std::int64_t k4MiB = 4 << 20;
constexpr std::int64_t k12MiB = 12 << 20;

BENCHMARK(BM_StateCommit_Reference)
    ->Arg(k4MiB)
    ->Arg(k12MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_StateCommit)->Arg(k4MiB)->Arg(k12MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StateCommit_Reference)
    ->Name("BM_StateTransact_Reference")
    ->Arg(k4MiB)
    ->Arg(k12MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_StateTransact)->Arg(k4MiB)->Arg(k12MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quenlow

BENCHMARK_MAIN();
