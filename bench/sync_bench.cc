// The agent's sync phase next to libcurl posting the same bytes with the same
// client certificate to the same development control plane.
//
// The agent's half is what a cycle's sync phase does: take the spool's batch,
// sign the body, POST it over mutual TLS, read and check the reply, log
// "transport.sync_succeeded" and commit the acknowledgement. The reference
// half is one libcurl request (what the curl tool does, without its process
// start) carrying the body the agent sent, read back from the control plane's
// request log. Each half builds its connection afresh, as each cycle does.
// Both halves run in every iteration, one after the other, so that a busy
// machine slows both alike; the counters give wall and CPU (this thread's:
// the control plane's own work is not the agent's cost) ratios of the agent
// to the reference, each half's CPU and wall time per iteration, and the
// wall time of the acknowledgement's commit, with the wall ratio without it.
//
// Argument: the events queued before each sync (0: a heartbeat only, 64: a
// full batch). Needs /usr/bin/python3 with python3-cryptography and a
// loopback port 443 (root, or `unshare -rn`); skips otherwise.
//
//   build/release/bench/sync_bench --benchmark_repetitions=5

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "bench_temp_dir.h"
#include "dev_control_plane.h"
#include "platform/env.h"
#include "platform/fixed_system_info.h"
#include "platform/protected_files.h"
#include "state/local_action_log.h"
#include "state/outbound_spool.h"
#include "state/state_store.h"
#include "transport/control_plane_client.h"
#include "transport/enrollment.h"
#include "transport/sync_exchange.h"

namespace quenlow {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

double ThreadCpuSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class NullLog final : public ActionLogSink {
 public:
  Status Append(const std::string&, const ActionLogEntry&) override { return Ok(); }
};

// One enrolled agent and its control plane for the whole run.
struct Setup {
  BenchTempDir dir;
  std::unique_ptr<testing::DevControlPlane> plane;
  std::string state_dir;
  std::string request_log;
  std::string skip_reason;
  std::string server_url;

  Setup() {
    request_log = dir.path() + "/requests.jsonl";
    state_dir = dir.path() + "/state";
    if (!testing::SystemPythonHasCryptography()) {
      skip_reason = "/usr/bin/python3 with python3-cryptography is not available";
      return;
    }
    plane = testing::DevControlPlane::Start({"--request-log", request_log});
    if (!plane) {
      skip_reason = "port 443 cannot be bound here (run as root or under unshare -rn)";
      return;
    }
    auto figures = std::make_shared<FixedSystemFigures>();
    figures->host_name = "bench.example";
    NullLog log;
    EnrollmentDependencies deps{DefaultEnv(), DefaultProtectedFiles(),
                                [figures] { return std::make_unique<FixedSystemInfo>(figures); },
                                log};
    auto enrolled = Enroll(plane->EnrollmentInputsFor(state_dir), deps);
    if (!enrolled.has_value()) {
      skip_reason = "cannot enroll: " + enrolled.error();
      return;
    }
    // The reference's files: the CA, the agent's certificate and its key
    // (a throwaway identity of this run's own control plane).
    auto store = StateStore::open(DefaultProtectedFiles(), state_dir, false);
    const AgentState& state = store->state();
    std::ofstream(dir.path() + "/ca.pem") << state.custom_ca_pem.value_or("");
    std::ofstream(dir.path() + "/cert.pem") << state.client_certificate_chain_pem;
    std::ofstream(dir.path() + "/key.pem") << state.client_private_key_pem.view();
    server_url = state.server_url;
  }
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

json FindingBody(int n) {
  return json{{"signal", "cpu"},         {"value", 100.0},         {"baseline_mean", 0.32},
              {"deviations", 188.6 + n}, {"severity", "critical"}, {"window", "tue-14"}};
}

Status Queue(const std::string& state_dir, int count) {
  ASSIGN_OR_RETURN(StateStore store, StateStore::open(DefaultProtectedFiles(), state_dir, true));
  return store.transact([&](AgentState& state) -> Status {
    for (int i = 0; i < count; ++i) {
      RETURN_IF_ERROR(OutboundSpool::push(state, EventKind::kFinding, FindingBody(i),
                                          DefaultEnv().WallClockUnixMillis()));
    }
    return Ok();
  });
}

// What a cycle's sync phase does, from the open store (a cycle holds it
// throughout) to the committed acknowledgement; `commit_wall` gets the
// wall time of that commit (the durable write curl has no part of).
Status AgentSync(StateStore& store, double& commit_wall) {
  ASSIGN_OR_RETURN(ControlPlaneClient client, ControlPlaneClient::FromState(store.state()));
  SpoolBatch batch = OutboundSpool::batch(store.state());
  SyncBody body;
  body.asset_id = store.state().asset_id;
  body.sent_at_unix_ms = DefaultEnv().WallClockUnixMillis();
  body.accept_jobs = true;
  body.heartbeat.uptime_seconds = 1000;
  body.heartbeat.memory_total_bytes = 1 << 30;
  body.heartbeat.spool_depth = static_cast<std::uint32_t>(OutboundSpool::depth(store.state()));
  body.events = std::move(batch.events);
  ASSIGN_OR_RETURN(SyncResponse response, ExchangeSync(client, body));
  RETURN_IF_ERROR(LocalActionLog::append(DefaultProtectedFiles(), ActionLogPath(store.directory()),
                                         ActionLogEntry{.action = "transport.sync_succeeded",
                                                        .asset_id = store.state().asset_id,
                                                        .outcome = "succeeded",
                                                        .at_unix_ms = body.sent_at_unix_ms}));
  const auto commit_start = Clock::now();
  Status acknowledged =
      OutboundSpool::acknowledge(store, batch.event_ids, response.acknowledged_event_ids);
  commit_wall += Seconds(Clock::now() - commit_start);
  return acknowledged;
}

// The last sync request's body, as the control plane received it.
std::string LastSyncBody(const std::string& request_log) {
  std::ifstream in(request_log);
  std::string last;
  for (std::string line; std::getline(in, line);) {
    json entry = json::parse(line);
    if (entry.value("path", "") == "/api/v1/agent/sync") last = entry.value("body", "");
  }
  return last;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// One libcurl POST of `body` with the agent's certificate and key, read from
// files as the curl tool would (--cacert, --cert, --key); the failure's
// text, or empty.
std::string CurlPost(const std::string& url, const std::string& body, const std::string& folder) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return "curl_easy_init failed";
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);
  curl_easy_setopt(curl, CURLOPT_CAINFO, (folder + "/ca.pem").c_str());
  curl_easy_setopt(curl, CURLOPT_SSLCERT, (folder + "/cert.pem").c_str());
  curl_easy_setopt(curl, CURLOPT_SSLKEY, (folder + "/key.pem").c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (code != CURLE_OK) return curl_easy_strerror(code);
  return status == 200 ? "" : "HTTP " + std::to_string(status);
}

void BM_SyncPhase(benchmark::State& bench) {
  Setup& setup = TheSetup();
  if (!setup.skip_reason.empty()) {
    bench.SkipWithError(setup.skip_reason.c_str());
    return;
  }
  const int events = static_cast<int>(bench.range(0));
  double agent_wall = 0, agent_cpu = 0, curl_wall = 0, curl_cpu = 0, commit_wall = 0;
  for (auto _ : bench) {
    if (Status queued = Queue(setup.state_dir, events); !queued.has_value()) {
      bench.SkipWithError(queued.error().c_str());
      return;
    }
    auto store = StateStore::open(DefaultProtectedFiles(), setup.state_dir, true);
    if (!store.has_value()) {
      bench.SkipWithError(store.error().c_str());
      return;
    }
    auto wall = Clock::now();
    double cpu = ThreadCpuSeconds();
    if (Status synced = AgentSync(*store, commit_wall); !synced.has_value()) {
      bench.SkipWithError(synced.error().c_str());
      return;
    }
    agent_cpu += ThreadCpuSeconds() - cpu;
    agent_wall += Seconds(Clock::now() - wall);

    const std::string body = LastSyncBody(setup.request_log);
    const std::string url = setup.server_url + "/api/v1/agent/sync";
    wall = Clock::now();
    cpu = ThreadCpuSeconds();
    if (std::string failed = CurlPost(url, body, setup.dir.path()); !failed.empty()) {
      bench.SkipWithError(("the reference request failed: " + failed).c_str());
      return;
    }
    curl_cpu += ThreadCpuSeconds() - cpu;
    curl_wall += Seconds(Clock::now() - wall);
  }
  const double n = static_cast<double>(bench.iterations());
  bench.counters["wall_ratio"] = agent_wall / curl_wall;
  bench.counters["cpu_ratio"] = agent_cpu / curl_cpu;
  bench.counters["agent_cpu_ms"] = agent_cpu / n * 1e3;
  bench.counters["curl_cpu_ms"] = curl_cpu / n * 1e3;
  bench.counters["agent_wall_ms"] = agent_wall / n * 1e3;
  bench.counters["curl_wall_ms"] = curl_wall / n * 1e3;
  bench.counters["agent_commit_ms"] = commit_wall / n * 1e3;
  bench.counters["wall_ratio_without_commit"] = (agent_wall - commit_wall) / curl_wall;
}
BENCHMARK(BM_SyncPhase)->Arg(0)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quenlow

BENCHMARK_MAIN();
