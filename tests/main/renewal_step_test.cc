// The renewal step against the development control plane: a renewal that
// installs a working identity, replies that are refused or lost (the stored
// request is re-sent byte for byte, with no new key), replies that must not
// be installed, failed commits, and the run loop's gate on the cycle time.

#include "main/renewal_step.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <fstream>
#include <functional>
#include <sstream>

#include "dev_control_plane.h"
#include "main/run_loop.h"
#include "platform/fixed_system_info.h"
#include "state/local_action_log.h"
#include "state/state_store.h"
#include "support/fake_process_launcher.h"
#include "support/fault_injecting_files.h"
#include "support/test_support.h"
#include "transport/enrollment.h"
#include "transport/sync_exchange.h"

namespace quenlow {
namespace {

using nlohmann::json;
using testing::FaultInjectingFiles;
using testing::FileOp;
using testing::TempDir;

constexpr std::string_view kRenewPath = "/api/v1/agent/renew";
const std::string kWarning =
    "Quenlow agent: certificate renewal failed; the current certificate stays in use: ";

constexpr RenewalCycleValues kAsked{
    .clock_advanced = true, .sync_succeeded = true, .renewal_requested = true};
constexpr RenewalCycleValues kNotAsked{
    .clock_advanced = true, .sync_succeeded = true, .renewal_requested = false};
constexpr RenewalCycleValues kSyncFailed{
    .clock_advanced = true, .sync_succeeded = false, .renewal_requested = false};

// The system clock moved by `shift`.
class ShiftedEnv final : public Env {
 public:
  explicit ShiftedEnv(UnixMillis shift) : shift_(shift) {}
  Result<std::unique_ptr<ReadableFile>> OpenForRead(const std::string& path) override {
    return DefaultEnv().OpenForRead(path);
  }
  UnixMillis WallClockUnixMillis() override { return DefaultEnv().WallClockUnixMillis() + shift_; }
  std::chrono::steady_clock::time_point MonotonicNow() override {
    return DefaultEnv().MonotonicNow();
  }

 private:
  UnixMillis shift_;
};

class RecordingLog final : public ActionLogSink {
 public:
  Status Append(const std::string&, const ActionLogEntry& entry) override {
    entries.push_back(entry);
    if (after_append) after_append(entry);
    return Ok();
  }
  std::vector<std::string> Actions() const {
    std::vector<std::string> actions;
    for (const ActionLogEntry& entry : entries) actions.push_back(entry.action);
    return actions;
  }
  std::vector<ActionLogEntry> entries;
  std::function<void(const ActionLogEntry&)> after_append;
};

TEST(RenewalDueTest, TheCycleTimeMustBeDurableAndARequestAskedForOrStored) {
  AgentState idle;
  AgentState stored;
  stored.pending_renewal = PendingRenewal{};
  struct Case {
    const AgentState& state;
    RenewalCycleValues cycle;
    bool due;
  } cases[] = {
      {idle, kAsked, true},
      {idle, kNotAsked, false},
      {idle, kSyncFailed, false},
      // Without a valid reply there is nothing that could have asked.
      {idle, {.clock_advanced = true, .sync_succeeded = false, .renewal_requested = true}, false},
      {stored, kNotAsked, true},
      {stored, kSyncFailed, true},
      {idle, {.clock_advanced = false, .sync_succeeded = true, .renewal_requested = true}, false},
      {stored, {.clock_advanced = false, .sync_succeeded = true, .renewal_requested = true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "stored " << c.state.pending_renewal.has_value() << " clock "
                 << c.cycle.clock_advanced << " sync " << c.cycle.sync_succeeded << " asked "
                 << c.cycle.renewal_requested);
    EXPECT_EQ(RenewalDue(c.state, c.cycle), c.due);
  }
}

class RenewalStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::SystemPythonHasCryptography()) {
      GTEST_SKIP() << "/usr/bin/python3 with python3-cryptography is not available";
    }
    figures_->host_name = "host-1.example";
  }

  // Starts the development control plane (false: port 443 cannot be bound
  // here, the test skips), enrols into a fresh state directory and opens
  // its store and client as the run loop holds them.
  [[nodiscard]] bool Start(std::vector<std::string> misbehaviours = {}) {
    WriteScenario(json::object());
    std::vector<std::string> args = {"--request-log", RequestLog(), "--sync-scenario",
                                     ScenarioPath()};
    for (const std::string& m : misbehaviours) {
      args.push_back("--misbehave");
      args.push_back(m);
    }
    plane_ = testing::DevControlPlane::Start(args);
    if (!plane_) return false;
    auto figures = figures_;
    RecordingLog enrollment_log;
    EnrollmentDependencies deps{DefaultEnv(), DefaultProtectedFiles(),
                                [figures] { return std::make_unique<FixedSystemInfo>(figures); },
                                enrollment_log};
    auto enrolled = Enroll(plane_->EnrollmentInputsFor(StateDir()), deps);
    if (!enrolled.has_value()) {
      ADD_FAILURE() << enrolled.error();
      return false;
    }
    asset_id_ = enrolled->asset_id;
    enrolled->lock.reset();
    Reopen();
    return !::testing::Test::HasFailure();
  }

  // The store and client of a freshly started process.
  void Reopen() {
    client_.reset();
    store_.reset();
    auto store = StateStore::open(files_, StateDir(), true);
    ASSERT_TRUE(store.has_value()) << store.error();
    store_.emplace(std::move(store).value());
    auto client = ControlPlaneClient::FromState(store_->state());
    ASSERT_TRUE(client.has_value()) << client.error();
    client_.emplace(std::move(client).value());
  }

  std::string StateDir() const { return dir_.Join("state"); }
  std::string RequestLog() const { return dir_.Join("requests.jsonl"); }
  std::string ScenarioPath() const { return dir_.Join("scenario.json"); }
  // What the control plane answers to every later sync.
  void WriteScenario(const json& reply) {
    std::ofstream(ScenarioPath()) << json{{"default", reply}}.dump();
  }

  // One sync exchange with the current client.
  Result<SyncResponse> Sync() {
    SyncBody body;
    body.asset_id = asset_id_;
    body.sent_at_unix_ms = DefaultEnv().WallClockUnixMillis();
    return ExchangeSync(*client_, body);
  }

  // One renewal step with the current client, in a cycle of the present
  // time; a renewed client replaces it, as the run loop does.
  bool Step(RenewalCycleValues cycle) {
    cycle.cycle_time = DefaultEnv().WallClockUnixMillis();
    const std::string log_path = ActionLogPath(StateDir());
    RenewalStepContext context{*store_,  *client_,  {},           log_,
                               log_path, asset_id_, DefaultEnv(), err_};
    std::optional<ControlPlaneClient> renewed = RunRenewalStep(context, cycle);
    if (!renewed) return false;
    client_.emplace(std::move(*renewed));
    return true;
  }

  // The requests on `path` the control plane has seen, oldest first.
  std::vector<json> Requests(std::string_view path) const {
    std::vector<json> seen;
    std::ifstream in(RequestLog());
    for (std::string line; std::getline(in, line);) {
      json entry = json::parse(line);
      if (entry["path"] == path) seen.push_back(std::move(entry));
    }
    return seen;
  }
  std::vector<json> RenewRequests() const { return Requests(kRenewPath); }
  // The serial of the certificate the confirmation came with.
  std::string EnrolledSerial() const {
    std::ifstream in(RequestLog());
    for (std::string line; std::getline(in, line);) {
      json entry = json::parse(line);
      if (entry["path"] == "/api/v1/agent/enroll/confirm") {
        return entry["client_certificate_serial"].get<std::string>();
      }
    }
    return "";
  }

  AgentState OnDisk() const {
    auto store = StateStore::open(DefaultProtectedFiles(), StateDir(), false);
    EXPECT_TRUE(store.has_value()) << store.error();
    return store.has_value() ? store->state() : AgentState();
  }
  const AgentState& State() const { return store_->state(); }

  void ExpectOneFailure(const std::string& error, bool prefix_only) {
    ASSERT_EQ(log_.entries.size(), 1u);
    const ActionLogEntry& entry = log_.entries[0];
    EXPECT_EQ(entry.action, "transport.renewal_failed");
    EXPECT_EQ(entry.asset_id, asset_id_);
    EXPECT_EQ(entry.outcome, "will_retry");
    EXPECT_EQ(entry.reason, "network_or_protocol_error");
    EXPECT_FALSE(entry.job_id.has_value());
    if (prefix_only) {
      EXPECT_TRUE(err_.str().starts_with(kWarning + error)) << err_.str();
    } else {
      EXPECT_EQ(err_.str(), kWarning + error + "\n");
    }
  }

  TempDir dir_;
  std::shared_ptr<FixedSystemFigures> figures_ = std::make_shared<FixedSystemFigures>();
  std::unique_ptr<testing::DevControlPlane> plane_;
  FaultInjectingFiles files_{DefaultProtectedFiles()};
  std::optional<StateStore> store_;
  std::optional<ControlPlaneClient> client_;
  std::string asset_id_;
  RecordingLog log_;
  std::ostringstream err_;
};

TEST_F(RenewalStepTest, InstallsAWorkingIdentity) {
  if (!Start()) GTEST_SKIP() << "cannot bind port 443 on a loopback address";
  const AgentState before = State();

  // The control plane asks in its sync reply.
  WriteScenario({{"renew_certificate", true}});
  Result<SyncResponse> reply = Sync();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  ASSERT_TRUE(reply->renew_certificate);
  ASSERT_TRUE(Step({.clock_advanced = true,
                    .sync_succeeded = true,
                    .renewal_requested = reply->renew_certificate}))
      << err_.str();
  EXPECT_EQ(err_.str(), "");
  ASSERT_EQ(log_.entries.size(), 1u);
  EXPECT_EQ(log_.entries[0].action, "transport.certificate_renewed");
  EXPECT_EQ(log_.entries[0].asset_id, asset_id_);
  EXPECT_EQ(log_.entries[0].outcome, "succeeded");
  EXPECT_FALSE(log_.entries[0].reason.has_value());

  // The new key and chain replace the old ones, durably, and nothing waits.
  EXPECT_FALSE(State().pending_renewal.has_value());
  EXPECT_NE(State().client_certificate_chain_pem, before.client_certificate_chain_pem);
  EXPECT_NE(State().client_private_key_pem, before.client_private_key_pem);
  EXPECT_TRUE(State().client_private_key_pem.view().starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(OnDisk(), State());

  std::vector<json> renewals = RenewRequests();
  ASSERT_EQ(renewals.size(), 1u);
  EXPECT_EQ(renewals[0]["outcome"], "renewed");
  EXPECT_EQ(renewals[0]["client_certificate_serial"], EnrolledSerial());
  const std::string issued = renewals[0]["issued_serial"].get<std::string>();

  // The next sync goes out with the renewed certificate and is answered;
  // without a new request the cycle does not renew again.
  WriteScenario({{"renew_certificate", false}});
  reply = Sync();
  ASSERT_TRUE(reply.has_value()) << reply.error();
  std::vector<json> syncs = Requests("/api/v1/agent/sync");
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs[0]["client_certificate_serial"], EnrolledSerial());
  EXPECT_EQ(syncs[1]["client_certificate_serial"], issued);
  EXPECT_EQ(syncs[1]["outcome"], "synced");
  EXPECT_FALSE(Step({.clock_advanced = true,
                     .sync_succeeded = true,
                     .renewal_requested = reply->renew_certificate}));
  EXPECT_EQ(RenewRequests().size(), 1u);
  EXPECT_EQ(log_.entries.size(), 1u);
}

struct LostReplyCase {
  std::string name;
  std::vector<std::string> misbehaviours;
  std::string error;
  bool prefix_only;
};

void PrintTo(const LostReplyCase& c, std::ostream* out) { *out << c.name; }

class RenewalRetryTest : public RenewalStepTest,
                         public ::testing::WithParamInterface<LostReplyCase> {};

TEST_P(RenewalRetryTest, KeepsTheRequestAndResendsItUnchanged) {
  const LostReplyCase& c = GetParam();
  if (!Start(c.misbehaviours)) GTEST_SKIP() << "cannot bind port 443 on a loopback address";
  const AgentState before = State();

  EXPECT_FALSE(Step(kAsked));
  ExpectOneFailure(c.error, c.prefix_only);
  ASSERT_TRUE(State().pending_renewal.has_value());
  const PendingRenewal stored = *State().pending_renewal;
  EXPECT_EQ(State().client_certificate_chain_pem, before.client_certificate_chain_pem);
  EXPECT_EQ(State().client_private_key_pem, before.client_private_key_pem);
  EXPECT_EQ(OnDisk(), State());

  // A later cycle, even one whose sync failed, sends the stored request
  // again; this time the answer comes and is installed.
  err_.str("");
  ASSERT_TRUE(Step(kSyncFailed)) << err_.str();
  std::vector<json> requests = RenewRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["body"], requests[0]["body"]);
  EXPECT_EQ(requests[1]["request_id"], stored.request.body.request_id);
  EXPECT_EQ(State().client_private_key_pem, stored.client_private_key_pem);
  EXPECT_FALSE(State().pending_renewal.has_value());
  EXPECT_EQ(OnDisk(), State());
}

INSTANTIATE_TEST_SUITE_P(
    Replies, RenewalRetryTest,
    ::testing::Values(
        LostReplyCase{"refused",
                      {"renew-http-status=503", "renew-limit=1"},
                      "control plane returned HTTP 503 Service Unavailable",
                      false},
        LostReplyCase{
            "lost", {"renew-no-answer", "renew-limit=1"}, "outbound HTTPS request failed: ", true}),
    [](const ::testing::TestParamInfo<LostReplyCase>& info) { return info.param.name; });

struct BadReplyCase {
  std::string name;
  std::vector<std::string> misbehaviours;
  std::string error;
  bool prefix_only = false;
};

void PrintTo(const BadReplyCase& c, std::ostream* out) { *out << c.name; }

class RenewalReplyTest : public RenewalStepTest,
                         public ::testing::WithParamInterface<BadReplyCase> {};

TEST_P(RenewalReplyTest, InstallsNothing) {
  const BadReplyCase& c = GetParam();
  if (!Start(c.misbehaviours)) GTEST_SKIP() << "cannot bind port 443 on a loopback address";
  const AgentState before = State();

  EXPECT_FALSE(Step(kAsked));
  ExpectOneFailure(c.error, c.prefix_only);
  ASSERT_EQ(RenewRequests().size(), 1u);
  ASSERT_TRUE(State().pending_renewal.has_value());
  AgentState expected = before;
  expected.generation = State().generation;
  expected.pending_renewal = State().pending_renewal;
  EXPECT_EQ(State(), expected);
  EXPECT_EQ(OnDisk(), State());
}

const std::string kMisbound = "control plane returned a misbound renewal";

INSTANTIATE_TEST_SUITE_P(
    Replies, RenewalReplyTest,
    ::testing::Values(BadReplyCase{"another_asset", {"renew-other-asset"}, kMisbound},
                      BadReplyCase{"protocol_version_2", {"renew-protocol=2"}, kMisbound},
                      BadReplyCase{"chain_not_pem",
                                   {"renew-non-pem-chain"},
                                   "renewed mTLS identity is unusable: mTLS identity is invalid: ",
                                   true},
                      BadReplyCase{
                          "certificate_for_another_key",
                          {"renew-mismatched-certificate"},
                          "renewed mTLS identity is unusable: mTLS identity is invalid: the "
                          "certificate does not match the private key"},
                      BadReplyCase{"repeated_member",
                                   {"renew-raw={\"protocol_version\":1,\"protocol_version\":1}"},
                                   "control-plane response is invalid: ",
                                   true},
                      BadReplyCase{"no_chain",
                                   {"renew-drop=client_certificate_chain_pem"},
                                   "control-plane response is invalid: missing field "
                                   "`client_certificate_chain_pem`"}),
    [](const ::testing::TestParamInfo<BadReplyCase>& info) { return info.param.name; });

TEST_F(RenewalStepTest, AStoredRequestNamingAnotherAssetIsNotSent) {
  if (!Start()) GTEST_SKIP() << "cannot bind port 443 on a loopback address";
  PendingRenewal foreign;
  foreign.request.body.asset_id = "asset-other";
  ASSERT_TRUE(store_
                  ->transact([&](AgentState& state) {
                    state.pending_renewal = foreign;
                    return Ok();
                  })
                  .has_value());
  EXPECT_FALSE(Step(kNotAsked));
  ExpectOneFailure("renewal request names another asset", false);
  EXPECT_TRUE(RenewRequests().empty());
}

TEST_F(RenewalStepTest, TheRequestStaysDurableUntilItsCertificateIsInstalled) {
  if (!Start()) GTEST_SKIP() << "cannot bind port 443 on a loopback address";
  const AgentState before = State();

  // The request is stored (first commit); installing it fails (second).
  files_.SetPlan({.op = FileOp::kRename, .nth = 2});
  EXPECT_FALSE(Step(kAsked));
  ExpectOneFailure("cannot install the renewed certificate: ", true);
  EXPECT_TRUE(store_->fail_closed());
  ASSERT_TRUE(State().pending_renewal.has_value());
  const PendingRenewal stored = *State().pending_renewal;
  EXPECT_EQ(State().client_private_key_pem, before.client_private_key_pem);
  EXPECT_EQ(OnDisk(), State());

  // Fail-closed for the rest of the process: the request goes out again,
  // and again nothing can be installed.
  files_.ClearPlan();
  log_.entries.clear();
  err_.str("");
  EXPECT_FALSE(Step(kNotAsked));
  ExpectOneFailure(
      "cannot install the renewed certificate: state writer is fail-closed after an earlier "
      "commit failure",
      false);

  // The next process sends the same request once more and installs it.
  Reopen();
  ASSERT_EQ(State().pending_renewal, stored);
  ASSERT_TRUE(Step(kSyncFailed));
  std::vector<json> requests = RenewRequests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1]["body"], requests[0]["body"]);
  EXPECT_EQ(requests[2]["body"], requests[0]["body"]);
  EXPECT_EQ(State().client_private_key_pem, stored.client_private_key_pem);
  EXPECT_EQ(OnDisk(), State());
}

TEST_F(RenewalStepTest, AFailedRequestCommitSendsNothing) {
  if (!Start()) GTEST_SKIP() << "cannot bind port 443 on a loopback address";
  const AgentState before = State();
  files_.SetPlan({.op = FileOp::kRename});
  EXPECT_FALSE(Step(kAsked));
  ExpectOneFailure("cannot store the renewal request: ", true);
  EXPECT_TRUE(RenewRequests().empty());
  EXPECT_EQ(State(), before);
  EXPECT_EQ(OnDisk(), before);
}

// Runs the loop on the enrolled state directory: one cycle with `once`,
// otherwise cycles 10 ms apart until `stop_when` returns true for an entry;
// its clock is `env`'s.
class RenewalRunLoopTest : public RenewalStepTest {
 protected:
  void RunLoopOn(ProtectedFiles& files, bool once,
                 std::function<bool(const ActionLogEntry&)> stop_when = nullptr,
                 Env& env = DefaultEnv()) {
    client_.reset();
    store_.reset();
    log_.entries.clear();
    log_.after_append = [this, stop_when](const ActionLogEntry& entry) {
      if (stop_when && stop_when(entry)) stop_.Set();
    };
    RunOptions options;
    options.state_dir = StateDir();
    options.once = once;
    options.interval_seconds = kMinimumIntervalSeconds;
    auto figures = figures_;
    RunLoopDependencies deps{
        .env = env,
        .files = files,
        .new_system_info = [figures] { return std::make_unique<FixedSystemInfo>(figures); },
        .log = log_,
        .err = err_,
        .stop_flag = stop_,
        .runtime = runtime_,
        .processes = launcher_,
        .wait_second = std::chrono::milliseconds(1),
    };
    auto loop = RunLoop::Start(options, deps);
    ASSERT_TRUE(loop.has_value()) << loop.error();
    Status ran = (*loop)->Run();
    ASSERT_TRUE(ran.has_value()) << ran.error();
  }

  bool Logged(std::string_view action) const {
    const std::vector<std::string> actions = log_.Actions();
    return std::find(actions.begin(), actions.end(), action) != actions.end();
  }

  ServiceStopFlag stop_;
  asio::io_context runtime_{1};
  testing::FakeProcessLauncher launcher_;
};

// A cycle whose time could not be committed leaves even a stored request
// alone; the next cycle re-sends it although its sync reply asked nothing.
TEST_F(RenewalRunLoopTest, RenewsOnlyInCyclesWithADurableTime) {
  if (!Start({"renew-http-status=503", "renew-limit=1"})) {
    GTEST_SKIP() << "cannot bind port 443 on a loopback address";
  }
  EXPECT_FALSE(Step(kAsked));
  ASSERT_TRUE(State().pending_renewal.has_value());
  const PendingRenewal stored = *State().pending_renewal;

  // The clock commit is the cycle's first rename.
  WriteScenario({{"renew_certificate", true}});
  files_.SetPlan({.op = FileOp::kRename});
  RunLoopOn(files_, /*once=*/true);
  ASSERT_TRUE(files_.fault_injected());
  EXPECT_TRUE(Logged("state.clock_commit_failed"));
  EXPECT_TRUE(Logged("transport.sync_succeeded"));
  EXPECT_FALSE(Logged("transport.renewal_failed"));
  EXPECT_FALSE(Logged("transport.certificate_renewed"));
  EXPECT_EQ(RenewRequests().size(), 1u);
  EXPECT_EQ(OnDisk().pending_renewal, stored);

  files_.ClearPlan();
  WriteScenario({{"renew_certificate", false}});
  RunLoopOn(DefaultProtectedFiles(), /*once=*/true);
  EXPECT_EQ(log_.Actions(),
            (std::vector<std::string>{"runtime.started", "collection.completed",
                                      "transport.sync_succeeded", "transport.certificate_renewed",
                                      "runtime.stopped"}));
  std::vector<json> requests = RenewRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["body"], requests[0]["body"]);
  const AgentState renewed = OnDisk();
  EXPECT_FALSE(renewed.pending_renewal.has_value());
  EXPECT_EQ(renewed.client_private_key_pem, stored.client_private_key_pem);
}

// Asked in a sync reply, the loop renews and its next sync goes out with the
// renewed certificate.
TEST_F(RenewalRunLoopTest, ReplacesItsClientAfterARenewal) {
  if (!Start()) GTEST_SKIP() << "cannot bind port 443 on a loopback address";
  std::ofstream(ScenarioPath()) << json{
      {"replies", {{{"renew_certificate", true}}}},
      {"default", json::object()}}.dump();
  // Two cycles: the renewal happens in the first, the second syncs.
  int cycles = 0;
  RunLoopOn(DefaultProtectedFiles(), /*once=*/false, [&cycles](const ActionLogEntry& entry) {
    return entry.action == "collection.completed" && ++cycles == 2;
  });
  EXPECT_EQ(err_.str(), "");
  EXPECT_EQ(log_.Actions(),
            (std::vector<std::string>{"runtime.started", "collection.completed",
                                      "transport.sync_succeeded", "transport.certificate_renewed",
                                      "collection.completed", "transport.sync_succeeded",
                                      "runtime.stopped"}));
  std::vector<json> renewals = RenewRequests();
  ASSERT_EQ(renewals.size(), 1u);
  std::vector<json> syncs = Requests("/api/v1/agent/sync");
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs[0]["client_certificate_serial"], EnrolledSerial());
  EXPECT_EQ(syncs[1]["client_certificate_serial"], renewals[0]["issued_serial"]);
  EXPECT_EQ(syncs[1]["outcome"], "synced");
}

// A clock a day behind or two months ahead of the control plane's: the
// certificate it issues (valid from five minutes before for 30 days) is not
// valid at the cycle time. Nothing is installed, the request stays stored,
// and the next cycle sends it again.
TEST_F(RenewalRunLoopTest, ACertificateNotValidAtTheCycleTimeIsNotInstalled) {
  if (!Start()) GTEST_SKIP() << "cannot bind port 443 on a loopback address";
  const AgentState before = OnDisk();
  WriteScenario({{"renew_certificate", true}});
  constexpr UnixMillis kDay = 86'400'000;
  // In this order: a cycle time never goes back.
  const struct {
    const char* name;
    UnixMillis shift;
    std::string cause;
  } cases[] = {
      {"a day behind", -kDay, "certificate is not yet valid"},
      {"sixty days ahead", 60 * kDay, "certificate has expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    err_.str("");
    ShiftedEnv clock(c.shift);
    RunLoopOn(DefaultProtectedFiles(), /*once=*/true, nullptr, clock);
    EXPECT_TRUE(Logged("transport.renewal_failed"));
    EXPECT_FALSE(Logged("transport.certificate_renewed"));
    EXPECT_EQ(err_.str(), kWarning + "renewed mTLS identity is unusable: " + c.cause + "\n");
    const AgentState after = OnDisk();
    EXPECT_EQ(after.client_private_key_pem, before.client_private_key_pem);
    EXPECT_EQ(after.client_certificate_chain_pem, before.client_certificate_chain_pem);
    EXPECT_TRUE(after.pending_renewal.has_value());
  }
  std::vector<json> requests = RenewRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["body"], requests[0]["body"]);
  EXPECT_EQ(requests[1]["outcome"], "renewed");
}

}  // namespace
}  // namespace quenlow
