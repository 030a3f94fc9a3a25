/*
 * Drives whole collection cycles of the run loop over a real state directory on disk, with fake
 * clocks, host figures, osquery processes and log, then checks the helpers for cycle delays and
 * signals on their own. The fixture commits an enrolled state first, and the tests judge a run by
 * its returned error, its log entries, its error text and the state read back from disk. The log
 * sink also steers the loop: its hook runs inside Append, in mid-cycle, where a test can move the
 * clocks, change the host figures or ask for a stop. A run without the once option goes on until
 * such a hook leads to the stop flag being set.
 */
#include "main/run_loop.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <sstream>
#include <thread>

#include "main/cycle_delay.h"
#include "main/cycle_signals.h"
#include "osquery_test_util.h"
#include "platform/fixed_system_info.h"
#include "state/local_action_log.h"
#include "state/outbound_spool.h"
#include "state/state_store.h"
#include "support/fake_process_launcher.h"
#include "support/fault_injecting_files.h"
#include "support/test_identity.h"
#include "support/test_support.h"

namespace quenlow {
namespace {

using nlohmann::json;
using testing::TempDir;

// The public key of the all-zero Ed25519 seed: a valid, strong key.
constexpr char kServerKeyHex[] = "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29";

// Both clocks stand still until a test changes the fields, so times can be compared exactly. File
// reads still go to the default environment.
class FakeEnv final : public Env {
 public:
  Result<std::unique_ptr<ReadableFile>> OpenForRead(const std::string& path) override {
    return DefaultEnv().OpenForRead(path);
  }
  UnixMillis WallClockUnixMillis() override { return wall; }
  std::chrono::steady_clock::time_point MonotonicNow() override { return monotonic; }

  // Later than the maximum of 1'600'000'000'000 that SetUp stores, so by default the clock has
  // moved forward and the first cycle has a new time to commit.
  UnixMillis wall = 1'700'000'000'000;
  std::chrono::steady_clock::time_point monotonic{};
};

// The entry is stored before the hook and the failure check, so an append that reports an error
// still shows up in entries and still fires the hook.
class RecordingLog final : public ActionLogSink {
 public:
  Status Append(const std::string&, const ActionLogEntry& entry) override {
    entries.push_back(entry);
    if (after_append) after_append(entry);
    if (fail_actions.count(entry.action)) return Err("log is not writable");
    return Ok();
  }
  std::vector<std::string> Actions() const {
    std::vector<std::string> actions;
    for (const auto& e : entries) actions.push_back(e.action);
    return actions;
  }
  std::vector<ActionLogEntry> entries;
  std::set<std::string> fail_actions;
  // Called synchronously on the thread that appends, so what it changes is visible to the loop as
  // soon as Append returns. An empty function is skipped.
  std::function<void(const ActionLogEntry&)> after_append;
};

// An absolute path on this system (the fake launcher never opens it).
#if defined(_WIN32)
constexpr char kEnginePath[] = "C:\\Program Files\\osquery\\osqueryi.exe";
#else
constexpr char kEnginePath[] = "/opt/osquery/osqueryi";
#endif
// The fake program holds these bytes and digest_ is their SHA-256, so a run given digest_ passes
// the hash check. Changing the bytes changes both together.
constexpr char kEngineBytes[] = "approved engine";

testing::FakeChild Child(std::string output, std::int64_t exit_code = 0) {
  testing::FakeChild child;
  child.output = std::move(output);
  child.exit_code = exit_code;
  return child;
}

// Dependencies handed to the loop point back into this object, so a loop must not outlive the test
// that started it.
class RunLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    figures_->memory = {.total_bytes = 1000, .available_bytes = 250};
    figures_->cpu_percent = 12.5f;
    const testing::TestIdentity identity = testing::SelfSignedIdentity("asset-1");
    const std::string& certificate = identity.certificate_pem;
    const std::string& key = identity.key_pem;
    AgentState state;
    // Nothing listens there: every sync fails at once.
    state.server_url = "https://127.255.255.254";
    // The one self-signed certificate serves both as the custom CA and as the client chain, with
    // its key stored below.
    state.custom_ca_pem = certificate;
    state.asset_id = "asset-1";
    state.tenant_id = "tenant-1";
    state.allowed_verbs = {"metrics.report"};
    state.server_job_key_hex = kServerKeyHex;
    state.agent_signing_key_hex = SecretString(std::string(64, '1'));
    state.client_certificate_chain_pem = certificate;
    state.client_private_key_pem = SecretString(key);
    // Lies between the default fake wall time and the 1'500'000'000'000 that a later test uses to
    // put the clock behind the stored maximum.
    state.max_seen_unix_ms = 1'600'000'000'000;
    launcher_.programs[kEnginePath] = testing::FakeProgram{kEngineBytes};
    ASSERT_TRUE(std::filesystem::create_directory(StateDir()));
    // The directory has to exist before this call, and the handle it returns is moved into the
    // store that writes the first generation.
    auto directory = DefaultProtectedFiles().ensure_state_directory(StateDir());
    ASSERT_TRUE(directory.has_value()) << directory.error();
    StateStore store = StateStore::ForEnrollment(std::move(*directory), state);
    // Without a committed generation on disk, Start and Stored would have no enrolled state to
    // load.
    ASSERT_TRUE(store.commit_first_generation().has_value());
  }

  std::string StateDir() const { return dir_.Join("state"); }

  // Each system info object is new but shares figures_, so a figure changed between cycles reaches
  // the next collection. The 1 ms wait_second shrinks the pauses between cycles so that looping
  // tests end quickly.
  RunLoopDependencies Deps(ProtectedFiles& files) {
    return RunLoopDependencies{
        .env = env_,
        .files = files,
        .new_system_info = [this] { return std::make_unique<FixedSystemInfo>(figures_); },
        .log = log_,
        .err = err_,
        .stop_flag = stop_,
        .runtime = runtime_,
        .processes = launcher_,
        .osquery_timing = {.deadline = std::chrono::seconds(5),
                           .poll_interval = std::chrono::milliseconds(1)},
        .wait_second = std::chrono::milliseconds(1),
    };
  }

  RunOptions Options(bool once, std::optional<std::string> osquery_path = std::nullopt,
                     std::optional<std::string> osquery_sha256 = std::nullopt) {
    RunOptions options;
    options.state_dir = StateDir();
    options.once = once;
    options.osquery_path = std::move(osquery_path);
    options.osquery_sha256 = std::move(osquery_sha256);
    return options;
  }

  // Start and Run errors come back through the same Status, so a caller cannot tell from it which
  // of the two failed. The loop is destroyed on return, before a test goes on to inspect the
  // state.
  Status Run(const RunOptions& options, ProtectedFiles& files = DefaultProtectedFiles()) {
    RunLoopDependencies deps = Deps(files);
    ASSIGN_OR_RETURN(std::unique_ptr<RunLoop> loop, RunLoop::Start(options, deps));
    return loop->Run();
  }

  // Opens the store afresh from disk, so it shows what was committed and not what a loop held in
  // memory. The state is returned by value because the store ends with this call.
  AgentState Stored() {
    auto store = StateStore::open(DefaultProtectedFiles(), StateDir(), false);
    EXPECT_TRUE(store.has_value()) << store.error();
    return store->state();
  }

  TempDir dir_;
  FakeEnv env_;
  std::shared_ptr<FixedSystemFigures> figures_ = std::make_shared<FixedSystemFigures>();
  RecordingLog log_;
  std::ostringstream err_;
  ServiceStopFlag stop_;
  asio::io_context runtime_{1};
  testing::FakeProcessLauncher launcher_;
  const std::string digest_ = testing::Sha256Hex(kEngineBytes);
};

TEST_F(RunLoopTest, OnceRunsOneCycleAndCommitsOnce) {
  // Taken before the run, since the check below counts commits relative to it.
  std::uint64_t generation = Stored().generation;
  ASSERT_TRUE(Run(Options(true)).has_value());
  EXPECT_EQ(log_.Actions(), (std::vector<std::string>{"runtime.started", "collection.completed",
                                                      "transport.sync_failed", "runtime.stopped"}));
  EXPECT_TRUE(err_.str().starts_with("Quenlow agent: sync failed; durable events retained: "))
      << err_.str();
  AgentState stored = Stored();
  // The clock commit, then the collection commit.
  EXPECT_EQ(stored.generation, generation + 2);
  // The stored maximum moves up from 1'600'000'000'000 to the fake wall time.
  EXPECT_EQ(stored.max_seen_unix_ms, env_.wall);
  EXPECT_EQ(stored.recognizer.signals.count("cpu"), 1u);
  EXPECT_EQ(stored.recognizer.signals.count("memory_pct"), 1u);
  // No hook moves the clock in this test, so every entry carries the same time.
  for (const ActionLogEntry& entry : log_.entries) {
    EXPECT_EQ(entry.asset_id, "asset-1");
    EXPECT_EQ(entry.at_unix_ms, env_.wall);
  }
  EXPECT_EQ(log_.entries[2].outcome, "will_retry");
  EXPECT_EQ(log_.entries[2].reason, "network_or_protocol_error");
  EXPECT_EQ(log_.entries[2].outcome, "will_retry");
  EXPECT_EQ(log_.entries[2].reason, "network_or_protocol_error");
}

// With the clock at 1'500'000'000'000, behind the stored maximum, the cycle still completes and is
// logged, but osquery is not launched although it is configured, and no signal is learned.
TEST_F(RunLoopTest, ClockBehindStoredMaximumSkipsOsqueryAndRecognizer) {
  env_.wall = 1'500'000'000'000;  // behind max_seen_unix_ms
  ASSERT_TRUE(Run(Options(true, kEnginePath, digest_)).has_value());
  AgentState stored = Stored();
  EXPECT_EQ(stored.max_seen_unix_ms, 1'600'000'000'000);
  EXPECT_TRUE(stored.recognizer.signals.empty());
  EXPECT_TRUE(launcher_.started.empty());
  ASSERT_EQ(log_.entries.size(), 4u);
  EXPECT_EQ(log_.entries[1].action, "collection.completed");
  // The entry is stamped with the stored maximum, not the earlier wall clock, so logged time does
  // not run backwards.
  EXPECT_EQ(log_.entries[1].at_unix_ms, 1'600'000'000'000);
}

TEST_F(RunLoopTest, StartUpFailuresEndTheCommand) {
  // Sixty-four hex digits are well formed, so this gets as far as comparing with the engine's real
  // digest. The value "abc" further down is refused for its form.
  EXPECT_EQ(Run(Options(true, kEnginePath, std::string(64, '0'))).error(), "osquery_hash_mismatch");
  EXPECT_EQ(Run(Options(true, "relative/osqueryi", digest_)).error(),
            "osquery_path_must_be_absolute_file");
  EXPECT_EQ(Run(Options(true, kEnginePath, "abc")).error(), "osquery_invalid_sha256");
  log_.fail_actions = {"runtime.started"};
  EXPECT_EQ(Run(Options(true)).error(), "cannot write local action log: log is not writable");
  // Here the whole cycle has already run; failing to log the stop is still returned as the error
  // of the command.
  log_.fail_actions = {"runtime.stopped"};
  EXPECT_EQ(Run(Options(true)).error(), "cannot write local action log: log is not writable");

  RunOptions options = Options(true);
  options.state_dir = dir_.Join("nowhere");
  RunLoopDependencies deps = Deps(DefaultProtectedFiles());
  auto loop = RunLoop::Start(options, deps);
  ASSERT_FALSE(loop.has_value());
  // A result of 0 from rfind with position 0 means the text starts with the prefix; what follows
  // it is left open.
  EXPECT_EQ(loop.error().rfind("cannot load enrolled state: ", 0), 0u) << loop.error();
}

TEST_F(RunLoopTest, ServerKeyIsCheckedAtStartUp) {
  struct Case {
    std::string key;
    // Empty means that only the failure is checked, not its text.
    std::string error;
  } cases[] = {
      {std::string(64, 'z'), ""},  // the decoder's own text
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "server job-signing public key is weak"},
  };
  for (const Case& c : cases) {
    {
      // The inner scope closes this store before Run opens the same directory. The second case
      // overwrites the key that the first one committed.
      auto store = StateStore::open(DefaultProtectedFiles(), StateDir(), true);
      ASSERT_TRUE(store.has_value());
      ASSERT_TRUE(store
                      ->transact([&](AgentState& s) {
                        s.server_job_key_hex = c.key;
                        return Ok();
                      })
                      .has_value());
    }
    Status status = Run(Options(true));
    ASSERT_FALSE(status.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(status.error(), c.error);
    }
    // The key is refused before "runtime.started" is logged, so a rejected start leaves no entry
    // at all.
    EXPECT_TRUE(log_.entries.empty());
  }
}

TEST_F(RunLoopTest, SnapshotEvery900SecondsAndOnlyWhenConfigured) {
  // Scripts the answers for exactly two snapshots, in query order: processes, services, system
  // events.
  for (int snapshot = 0; snapshot < 2; ++snapshot) {
    launcher_.children.push_back(Child(R"([{"process_count":"321","resident_bytes":"1"}])"));
    launcher_.children.push_back(Child("[]"));
    launcher_.children.push_back(Child(R"([{"level":"2","eventid":"7"}])"));
  }
  int cycles = 0;
  // Four cycles advance the wall clock by only 60 s each but the monotonic clock by 450 s. By the
  // third cycle 120 s of wall time and 900 s of monotonic time have passed, so the second snapshot
  // shows that the interval follows the monotonic clock.
  log_.after_append = [&](const ActionLogEntry& entry) {
    if (entry.action != "collection.completed") return;
    ++cycles;
    env_.wall += 60'000;
    env_.monotonic += std::chrono::seconds(450);
    if (cycles == 4) stop_.Set();
  };
  ASSERT_TRUE(Run(Options(false, kEnginePath, digest_)).has_value());
  // Cycles at 0, 450, 900, 1350 s: the snapshot (three queries) at 0 and 900.
  EXPECT_EQ(launcher_.started.size(), 6u);
  AgentState stored = Stored();
  EXPECT_EQ(stored.recognizer.signals.count("process_count"), 1u);
  EXPECT_EQ(stored.recognizer.signals.count("system_errors_last_hour"), 1u);
  // An empty services answer yields no signal rather than a zero, and the last check shows that it
  // does not count as a failed snapshot either.
  EXPECT_EQ(stored.recognizer.signals.count("automatic_services_stopped"), 0u);
  const std::vector<std::string> actions = log_.Actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "collection.optional_unavailable"), 0);
}

// A service stop request comes from another thread while the loop waits
// between cycles; nothing polls for it, so it must wake the wait (which is
// hours long here).
TEST_F(RunLoopTest, AStopRequestFromAnotherThreadEndsTheWait) {
  RunLoopDependencies deps = Deps(DefaultProtectedFiles());
  // Turns each second of the interval into an hour, so the test can finish in reasonable time only
  // if the stop request interrupts the wait.
  deps.wait_second = std::chrono::hours(1);
  const RunOptions options = Options(false);  // the loop keeps a reference
  auto loop = RunLoop::Start(options, deps);
  ASSERT_TRUE(loop.has_value()) << loop.error();
  std::thread service_handler;
  // The sync failure is the last entry of a cycle, so the loop goes on to its wait. The 100 ms
  // pause in the thread gives it time to get there before the flag is set.
  log_.after_append = [&](const ActionLogEntry& entry) {
    if (entry.action != "transport.sync_failed") return;
    service_handler = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      stop_.Set();
    });
  };
  EXPECT_TRUE((*loop)->Run().has_value());
  // A std::thread that is still joinable when destroyed terminates the process, so it is joined
  // before the test can leave scope.
  service_handler.join();
  EXPECT_EQ(log_.Actions(), (std::vector<std::string>{"runtime.started", "collection.completed",
                                                      "transport.sync_failed", "runtime.stopped"}));
}

TEST_F(RunLoopTest, FailedSnapshotIsNoted) {
  // The processes query fails; then a counted services row has no number.
  for (bool processes_fail : {true, false}) {
    log_.entries.clear();
    if (processes_fail) {
      launcher_.children.push_back(Child("", 1));
    } else {
      // The processes answer is good this time, but the count "x" in a stopped automatic service
      // spoils the whole snapshot, which is why process_count is also expected to be missing
      // below.
      launcher_.children.push_back(Child(R"([{"process_count":"5","resident_bytes":"1"}])"));
      launcher_.children.push_back(
          Child(R"([{"status":"STOPPED","start_type":"AUTO_START","count":"x"}])"));
      launcher_.children.push_back(Child("[]"));
    }
    // Each pass runs on the same state directory, so the clock moves past the maximum that the
    // pass before committed.
    env_.wall += 1000;
    ASSERT_TRUE(Run(Options(true, kEnginePath, digest_)).has_value());
    // The failure adds one entry, ahead of "collection.completed"; the collection itself still
    // goes through.
    ASSERT_EQ(log_.entries.size(), 5u);
    EXPECT_EQ(log_.entries[1].action, "collection.optional_unavailable");
    EXPECT_EQ(log_.entries[1].outcome, "partial");
    EXPECT_EQ(log_.entries[1].reason, "osquery_unavailable");
    EXPECT_EQ(Stored().recognizer.signals.count("process_count"), 0u);
  }
}

TEST_F(RunLoopTest, CommitFailureIsReportedEveryCycleAndTheLoopGoesOn) {
  testing::FaultInjectingFiles files(DefaultProtectedFiles());
  int failed = 0;
  // Moving the clock on every append gives each cycle a newer time to commit. The counter rises
  // only on "state.commit_failed", and the stop set at the third one still lets that cycle reach
  // its sync before "runtime.stopped".
  log_.after_append = [&](const ActionLogEntry& entry) {
    env_.wall += 1000;
    if (entry.action == "state.commit_failed" && ++failed == 3) stop_.Set();
  };
  // The first commit after start-up (the cycle time) fails; the store is
  // then fail-closed for the rest of the process.
  files.SetPlan({.op = testing::FileOp::kSync, .nth = 1});
  // Failed commits do not end the loop or turn its result into an error. In the expected log
  // "state.commit_failed" stands where "collection.completed" would be.
  ASSERT_TRUE(Run(Options(false), files).has_value());
  EXPECT_EQ(log_.Actions(),
            (std::vector<std::string>{
                "runtime.started", "state.clock_commit_failed", "state.commit_failed",
                "transport.sync_failed", "state.clock_commit_failed", "state.commit_failed",
                "transport.sync_failed", "state.clock_commit_failed", "state.commit_failed",
                "transport.sync_failed", "runtime.stopped"}));
  EXPECT_EQ(log_.entries[1].outcome, "jobs_disabled");
  EXPECT_EQ(log_.entries[1].reason, "local_state_unavailable");
  EXPECT_EQ(log_.entries[2].outcome, "failed");
  const std::string err = err_.str();
  EXPECT_EQ(err.find("Quenlow agent: could not commit monotonic wall time: "), 0u) << err;
  // Only one sync was made to fail, yet the collection commit of the same cycle is refused too,
  // with the fail-closed message.
  EXPECT_NE(err.find("\nQuenlow agent: could not commit collection state: " +
                     std::string(kFailClosedMessage) + "\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("could not commit monotonic wall time: " + std::string(kFailClosedMessage)),
            std::string::npos);
}

TEST_F(RunLoopTest, FindingsAreQueuedWithTheCollection) {
  // Twenty quiet cycles in one time-of-week window, then a spike.
  int cycles = 0;
  // Figures set here reach the next cycle. The first cycle sees 12.5 from SetUp, cycles 2 to 21
  // alternate between 11 and 10, and the value 99 set after cycle 21 is collected in cycle 22,
  // after which the loop stops. Adding 1 s a cycle keeps the whole run within about 22 s of wall
  // time.
  log_.after_append = [&](const ActionLogEntry& entry) {
    if (entry.action != "collection.completed") return;
    env_.wall += 1000;
    figures_->cpu_percent = ++cycles < 21 ? 10.0f + (cycles % 2) : 99.0f;
    if (cycles == 22) stop_.Set();
  };
  RunOptions options = Options(false);
  options.interval_seconds = 10;
  ASSERT_TRUE(Run(options).has_value());
  AgentState stored = Stored();
  ASSERT_EQ(stored.pending_events.size(), 1u);
  const OutboundEvent& event = stored.pending_events[0];
  EXPECT_EQ(event.kind, EventKind::kFinding);
  EXPECT_EQ(event.body["signal"], "cpu");
  // The event id is derived from the asset id and a sequence number, which is 0 for the first
  // event of a new state.
  EXPECT_EQ(event.event_id, OutboundSpool::EventId("asset-1", 0));
}

// The delay moves about a tenth of the interval either way, but by at least one second, and is
// never below one. For 60 that gives 54 to 66; for 11 the tenth rounds down to 1, giving 10 to 12;
// 0 gives the same range as 1, which is 1 to 2.
TEST(CycleDelayTest, StaysWithinTheJitterAndNeverZero) {
  EXPECT_EQ(JitterSeed(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(JitterSeed("a"), 0xaf63dc4c8601ec8cULL);
  struct Case {
    std::uint64_t interval, low, high;
  } cases[] = {{10, 9, 11}, {60, 54, 66}, {11, 10, 12}, {0, 1, 2}, {1, 1, 2}};
  for (const Case& c : cases) {
    std::uint64_t state = JitterSeed("asset-1");
    std::set<std::uint64_t> seen;
    for (int i = 0; i < 2000; ++i) {
      std::uint64_t delay = NextCycleDelaySeconds(state, c.interval);
      ASSERT_GE(delay, c.low) << c.interval;
      ASSERT_LE(delay, c.high) << c.interval;
      seen.insert(delay);
    }
    // Each value in the range has to turn up, both ends included: for 60 that is 66 - 54 + 1 = 13
    // different delays in 2000 draws. This works because each call advances the state passed to
    // it.
    EXPECT_EQ(seen.size(), c.high - c.low + 1) << c.interval;
  }
  // The sum saturates instead of wrapping round to a short delay.
  for (std::uint64_t state = 1; state < 200; ++state) {
    // The call changes its state argument, so it gets a copy and the loop counter stays intact.
    std::uint64_t copy = state;
    ASSERT_GE(NextCycleDelaySeconds(copy, UINT64_MAX), UINT64_MAX - UINT64_MAX / 10);
  }
}

// Memory use is 1 of 4 bytes, hence 25. More disk available than the total, 10 against 5, gives 0
// and not a negative or wrapped figure, and an absent worst disk gives no signal.
TEST(CycleSignalsTest, HostSignals) {
  MetricsSample sample{.cpu_usage_percent = 50,
                       .memory_used_bytes = 1,
                       .memory_total_bytes = 4,
                       .disk_available_bytes = 10,
                       .disk_total_bytes = 5,
                       .worst_disk_used_percent = std::nullopt};
  EXPECT_EQ(HostSignals(sample),
            (SignalMap{{"cpu", 50}, {"memory_pct", 25}, {"disk_used_pct", 0}}));
  // A total of zero drops the signal instead of dividing by it, while the worst disk figure is
  // passed on as it is.
  sample.memory_total_bytes = 0;
  sample.disk_total_bytes = 0;
  sample.worst_disk_used_percent = 70;
  EXPECT_EQ(HostSignals(sample), (SignalMap{{"cpu", 50}, {"worst_disk_used_pct", 70}}));
}

// Counts are decimal strings up to 4294967295. One more, a plus sign or a leading space makes a
// count unreadable. For processes that only drops the signal; for a stopped automatic service it
// discards the snapshot.
TEST(CycleSignalsTest, SnapshotSignals) {
  auto row = [](const char* status, const char* type, json count) {
    json r = {{"status", status}, {"start_type", type}};
    // Passing nullptr makes a row with no count key at all, which differs from a count that is
    // present but unreadable.
    if (!count.is_null()) r["count"] = count;
    return r;
  };
  json events = {{"status", "available"}, {"truncated", false}, {"error_count", 2}};
  struct Case {
    json snapshot;
    // An empty optional means the snapshot is discarded, whereas an empty map is a usable snapshot
    // that yields no signals. In the first case 4294967295 + 7 saturates at 4294967295, and the
    // "x" counts do no harm because their rows are not both stopped and automatic. Truncated
    // system events give no error signal even though a count is present.
    std::optional<SignalMap> signals;
  } cases[] = {
      {json{{"processes", {{{"process_count", "4294967295"}}}},
            {"services",
             {{"rows",
               {row("STOPPED", "AUTO_START", "4294967295"), row("STOPPED", "AUTO_START", "7"),
                row("RUNNING", "AUTO_START", "x"), row("STOPPED", "DEMAND_START", "x")}}}},
            {"system_events", events}},
       SignalMap{{"process_count", 4294967295.0},
                 {"automatic_services_stopped", 4294967295.0},
                 {"system_errors_last_hour", 2}}},
      // Unreadable process count: no signal; rows without a counted one: 0.
      {json{{"processes", {{{"process_count", "4294967296"}}}},
            {"services", {{"rows", {row("RUNNING", "AUTO_START", "1")}}}}},
       SignalMap{{"automatic_services_stopped", 0}}},
      {json{{"processes", {{{"process_count", "+1"}}}},
            {"services", {{"status", "unavailable"}, {"reason", "osquery_timeout"}}},
            {"system_events", {{"status", "available"}, {"truncated", true}, {"error_count", 2}}}},
       SignalMap{}},
      // A counted row without a readable count discards the snapshot.
      {json{{"processes", {{{"process_count", "1"}}}},
            {"services", {{"rows", {row("STOPPED", "AUTO_START", nullptr)}}}}},
       std::nullopt},
      {json{{"services", {{"rows", {row("STOPPED", "AUTO_START", " 1")}}}}}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(SnapshotSignals(c.snapshot), c.signals) << c.snapshot;
}

}  // namespace
}  // namespace quenlow
