/*
 * Builds a JSON value shaped like a job result from a fixed seed, adding process records until a
 * running length estimate reaches the requested size, so repeated calls with one size give equal
 * values.
 */
#include "bench_values.h"

#include <cstdint>
#include <string>

namespace quenlow::bench {

nlohmann::json EventBody(std::size_t bytes) {
  using json = nlohmann::json;
  json processes = json::array();
  json body = {
      {"job_id", "7f0c9a52-3d1e-4b8a-9c47-5e2f1d0a6b93"},
      {"status", "succeeded"},
      {"reason", nullptr},
      {"duplicate", false},
      {"local_log_recorded", true},
  };
  // The xorshift state must not start at zero, since shifts and xors of zero give zero forever.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::size_t size = body.dump().size() + 40;
  for (int i = 0; size < bytes; ++i) {
    // Braced initializers run left to right, so the order of the members decides which draw each
    // one gets.
    json process = {
        {"pid", 400 + (next() % 60000)},
        {"name", "svchost-" + std::to_string(i) + ".exe"},
        {"path", "C:\\Windows\\System32\\svchost-" + std::to_string(i) + ".exe"},
        {"command_line", "svchost.exe -k netsvcs -p -s Schedule /flag:" + std::to_string(next())},
        {"cpu_percent", static_cast<double>(next() % 10000) / 100.0},
        {"resident_bytes", next() % (std::uint64_t{1} << 34)},
        {"started_at_unix_ms", 1700000000000 + next() % 100000000},
        {"threads", next() % 200},
        {"signed", (next() & 1) != 0},
        {"user", i % 3 == 0 ? json(nullptr) : json("NT AUTHORITY\\SYSTEM")},
        {"description", "Host Process for Windows Services \u00e9\u20ac"},
    };
    // Counted before the move, which empties process; the extra 1 is the comma between records.
    size += process.dump().size() + 1;
    processes.push_back(std::move(process));
  }
  body["result"] = {{"processes", std::move(processes)}, {"collected_at_unix_ms", 1700000000123}};
  return body;
}

}  // namespace quenlow::bench
