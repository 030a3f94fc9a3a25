// The osquery runner's own costs:
// - checking the executable (open, metadata, SHA-256 in 64 KiB blocks, and
//   on POSIX the copy of every block into the sealed memory file that runs)
//   of a file the size of a real osquery, next to one SHA-256 call over the
//   same bytes already in memory;
// - the same check next to the file read and hashed in the same blocks with
//   nothing copied, which shows what the sealed copy adds to the hash alone;
// - one query with a trivial engine, next to starting the same engine and
//   reading its output with no check, no reader thread and no polling.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_temp_dir.h"
#include "osquery/osquery_config.h"
#include "osquery/query_run.h"
#include "platform/child_process.h"

namespace quenlow {
namespace {

constexpr std::size_t kEngineBytes = 60 * 1000 * 1000;

std::string EngineBytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 24);
  return bytes;
}

std::array<std::uint8_t, 32> Sha256(const std::string& bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::string WriteExecutable(const BenchTempDir& dir, const std::string& name,
                            const std::string& bytes) {
  std::string path = dir.path() + "/" + name;
  std::ofstream(path, std::ios::binary) << bytes;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

void BM_VerifyExecutable(benchmark::State& bench) {
  BenchTempDir dir;
  const std::string bytes = EngineBytes(kEngineBytes);
  const OsqueryConfig config{WriteExecutable(dir, "osqueryi", bytes), Sha256(bytes)};
  for (auto _ : bench) {
    auto verified = verify_executable(config, DefaultProcessLauncher());
    if (!verified.has_value()) {
      bench.SkipWithError(verified.error().c_str());
      return;
    }
  }
  bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(kEngineBytes));
}

void BM_VerifyExecutable_Reference(benchmark::State& bench) {
  const std::string bytes = EngineBytes(kEngineBytes);
  for (auto _ : bench) benchmark::DoNotOptimize(Sha256(bytes));
  bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(kEngineBytes));
}

// Only the open file read in the checker's blocks and hashed.
void BM_CheckedCopy_Reference(benchmark::State& bench) {
  BenchTempDir dir;
  const std::string path = WriteExecutable(dir, "osqueryi", EngineBytes(kEngineBytes));
  std::vector<char> block(kOsqueryHashBlockBytes);
  for (auto _ : bench) {
    std::ifstream file(path, std::ios::binary);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
    while (file.read(block.data(), static_cast<std::streamsize>(block.size())) ||
           file.gcount() > 0) {
      EVP_DigestUpdate(context, block.data(), static_cast<std::size_t>(file.gcount()));
    }
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest.data(), &length);
    EVP_MD_CTX_free(context);
    benchmark::DoNotOptimize(digest);
  }
  bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(kEngineBytes));
}

// The whole check, with the copy into the sealed memory file.
void BM_CheckedCopy(benchmark::State& bench) { BM_VerifyExecutable(bench); }

const std::string kTrivialEngine = "#!/bin/sh\nprintf '[]'\n";

void BM_RunQuery(benchmark::State& bench) {
  BenchTempDir dir;
  const OsqueryConfig config{WriteExecutable(dir, "osqueryi", kTrivialEngine),
                             Sha256(kTrivialEngine)};
  for (auto _ : bench) {
    auto output = run_query(config, DefaultProcessLauncher(), "SELECT 1;");
    if (!output.has_value()) {
      bench.SkipWithError(output.error().c_str());
      return;
    }
  }
}

void BM_RunQuery_Reference(benchmark::State& bench) {
  BenchTempDir dir;
  const std::string path = WriteExecutable(dir, "osqueryi", kTrivialEngine);
  const ChildCommand command{OsqueryArguments("SELECT 1;"), {}};
  for (auto _ : bench) {
    auto child = DefaultProcessLauncher().Start(path, command);
    if (!child.has_value()) {
      bench.SkipWithError(child.error().c_str());
      return;
    }
    auto output = (*child)->TakeOutput();
    std::uint8_t buffer[256];
    while (true) {
      auto n = output->Read(buffer);
      if (!n.has_value() || *n == 0) break;
    }
    (void)(*child)->Wait();
  }
}

BENCHMARK(BM_VerifyExecutable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyExecutable_Reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckedCopy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CheckedCopy_Reference)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time: the query mostly waits for its child.
BENCHMARK(BM_RunQuery)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunQuery_Reference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quenlow
