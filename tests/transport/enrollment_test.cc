#include "transport/enrollment.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <thread>

#include "dev_control_plane.h"
#include "platform/fixed_system_info.h"
#include "state/local_action_log.h"
#include "state/state_directory.h"
#include "state/state_store.h"
#include "support/fault_injecting_files.h"
#include "support/test_support.h"

namespace quenlow {
namespace {

using nlohmann::json;
using testing::DevControlPlane;
using testing::FaultInjectingFiles;
using testing::FileOp;
using testing::ReadWholeFile;
using testing::TempDir;

// How the agent joins a file name to its state directory.
#if defined(_WIN32)
constexpr char kSeparator[] = "\\";
#else
constexpr char kSeparator[] = "/";
#endif

// Records the entries and writes them through to the real log.
class RecordingLog final : public ActionLogSink {
 public:
  Status Append(const std::string& path, const ActionLogEntry& entry) override {
    entries.push_back(entry);
    return LocalActionLog::append(DefaultProtectedFiles(), path, entry);
  }
  std::vector<ActionLogEntry> entries;
};

class EnrollmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::SystemPythonHasCryptography()) {
      GTEST_SKIP() << "/usr/bin/python3 with python3-cryptography is not available";
    }
    figures_->host_name = "host-1.example";
    figures_->os.kernel_version = "6.1.0";
  }

  // The development control plane; nullptr (and the test skips) when port
  // 443 cannot be bound here.
  std::unique_ptr<DevControlPlane> StartControlPlane(std::vector<std::string> misbehaviours = {}) {
    std::vector<std::string> args = {"--request-log", dir_.Join("requests.jsonl")};
    for (const std::string& m : misbehaviours) {
      args.push_back("--misbehave");
      args.push_back(m);
    }
    return DevControlPlane::Start(args);
  }

  EnrollmentInputs Inputs(const DevControlPlane& plane) {
    return plane.EnrollmentInputsFor(StateDir());
  }

  static std::string TrimmedFile(const std::string& path) {
    std::string text = ReadWholeFile(path);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  Result<EnrollmentOutcome> Run(EnrollmentInputs inputs, HttpsClientLimits limits = {},
                                ProtectedFiles& files = DefaultProtectedFiles()) {
    auto figures = figures_;
    EnrollmentDependencies deps{DefaultEnv(), files,
                                [figures] { return std::make_unique<FixedSystemInfo>(figures); },
                                log_, limits};
    return Enroll(std::move(inputs), deps);
  }

  std::string StateDir() const { return dir_.Join("state/nested"); }
  bool AnyStateFile() const {
    return std::filesystem::exists(StateDir() + "/state-a.json") ||
           std::filesystem::exists(StateDir() + "/state-b.json");
  }

  // The refusal of a step after the log's first entry: its text, two log
  // entries (started, then failed) and no state file.
  void ExpectLoggedRefusal(const Result<EnrollmentOutcome>& outcome, const std::string& error,
                           bool prefix_only = false) {
    ASSERT_FALSE(outcome.has_value());
    if (prefix_only) {
      EXPECT_TRUE(outcome.error().starts_with(error)) << outcome.error();
    } else {
      EXPECT_EQ(outcome.error(), error);
    }
    EXPECT_FALSE(AnyStateFile());
    ASSERT_EQ(log_.entries.size(), 2u);
    EXPECT_EQ(log_.entries[0].action, "enrollment.started");
    EXPECT_EQ(log_.entries[1].action, "enrollment.finished");
    EXPECT_EQ(log_.entries[1].asset_id, "pending");
    EXPECT_EQ(log_.entries[1].outcome, "failed");
    EXPECT_EQ(log_.entries[1].reason, "enrollment_failed");
  }

  TempDir dir_;
  std::shared_ptr<FixedSystemFigures> figures_ = std::make_shared<FixedSystemFigures>();
  RecordingLog log_;
};

TEST_F(EnrollmentTest, EnrollsAndCommitsTheFirstGeneration) {
  auto plane = StartControlPlane();
  if (!plane) GTEST_SKIP() << "cannot bind port 443 on a loopback address";
  EnrollmentInputs inputs = Inputs(*plane);
  // A key file in upper case with a line break is stored in lower case.
  std::string key = TrimmedFile(plane->ready()["server_job_key_file"]);
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  inputs.server_key_text = SecretString(upper + "\r\n");
  std::string url = inputs.server_url;
  std::string ca = std::string(inputs.ca_text->view());

  auto outcome = Run(std::move(inputs));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_TRUE(outcome->asset_id.starts_with("asset-"));
  EXPECT_EQ(outcome->log_path, StateDir() + kSeparator + "quenlow.log");
  EXPECT_FALSE(std::filesystem::exists(StateDir() + "/state-a.json"));

  auto store = StateStore::open(DefaultProtectedFiles(), StateDir(), false);
  ASSERT_TRUE(store.has_value()) << store.error();
  const AgentState& state = store->state();
  EXPECT_EQ(state.generation, 1u);
  EXPECT_EQ(state.server_url, url);
  EXPECT_EQ(state.custom_ca_pem, ca);
  EXPECT_EQ(state.asset_id, outcome->asset_id);
  EXPECT_EQ(state.tenant_id, "tenant-dev");
  EXPECT_EQ(state.group_id, "group-dev");
  EXPECT_EQ(state.allowed_verbs,
            (std::set<std::string>{"inventory.collect", "metrics.report", "monitoring.snapshot",
                                   "security.status", "service.status"}));
  EXPECT_EQ(state.server_job_key_hex, key);
  EXPECT_EQ(state.agent_signing_key_hex.size(), 64u);
  EXPECT_TRUE(state.client_certificate_chain_pem.starts_with("-----BEGIN CERTIFICATE-----"));
  EXPECT_TRUE(state.client_private_key_pem.view().starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(state.max_seen_unix_ms, 0);
  EXPECT_EQ(state.next_event_sequence, 0u);
  EXPECT_TRUE(state.pending_events.empty());
  EXPECT_TRUE(state.job_ledger.empty());
  EXPECT_FALSE(state.pending_renewal.has_value());

  ASSERT_EQ(log_.entries.size(), 2u);
  EXPECT_EQ(log_.entries[0].action, "enrollment.started");
  EXPECT_EQ(log_.entries[0].asset_id, "pending");
  EXPECT_EQ(log_.entries[0].outcome, "pending");
  EXPECT_EQ(log_.entries[1].action, "enrollment.finished");
  EXPECT_EQ(log_.entries[1].asset_id, outcome->asset_id);
  EXPECT_EQ(log_.entries[1].outcome, "succeeded");
  EXPECT_FALSE(log_.entries[1].reason.has_value());
  std::string log_text = ReadWholeFile(outcome->log_path);
  EXPECT_NE(log_text.find(" action=enrollment.finished asset_id=" + outcome->asset_id +
                          " job_id=- verb=- outcome=succeeded reason=-\n"),
            std::string::npos);

  // The control plane saw a confirmation over mutual TLS, and the agent's
  // fixed headers.
  std::ifstream requests(dir_.Join("requests.jsonl"));
  std::vector<json> seen;
  for (std::string line; std::getline(requests, line);) seen.push_back(json::parse(line));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["outcome"], "enrolled");
  EXPECT_FALSE(seen[0]["client_certificate"].get<bool>());
  EXPECT_EQ(seen[0]["headers"]["User-Agent"], "quenlow-agent/0.1.0");
  EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>())["body"]["hostname"], "host-1.example");
  EXPECT_EQ(seen[1]["outcome"], "confirmed");
  EXPECT_TRUE(seen[1]["client_certificate"].get<bool>());
}

struct ReplyCase {
  std::string name;
  std::vector<std::string> misbehaviours;
  std::string error;  // empty: enrollment succeeds
  bool prefix_only = false;
  // A whole-request limit of 1.5 s instead of 30 s (for the slow reply).
  bool short_limit = false;
};

void PrintTo(const ReplyCase& c, std::ostream* out) { *out << c.name; }

class EnrollmentReplyTest : public EnrollmentTest,
                            public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(EnrollmentReplyTest, AcceptsOrRefusesTheReply) {
  const ReplyCase& c = GetParam();
  auto plane = StartControlPlane(c.misbehaviours);
  if (!plane) GTEST_SKIP() << "cannot bind port 443 on a loopback address";
  HttpsClientLimits limits;
  if (c.short_limit) limits.whole_request = std::chrono::milliseconds(1500);
  auto outcome = Run(Inputs(*plane), limits);
  if (c.error.empty()) {
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_TRUE(AnyStateFile());
    return;
  }
  ExpectLoggedRefusal(outcome, c.error, c.prefix_only);
}

std::string Verbs(int count, std::string_view first = "inventory.collect") {
  json verbs = json::array({first});
  for (int i = 1; i < count; ++i) verbs.push_back("metrics.report");
  return verbs.dump();
}

const std::string kMisbound = "control plane rejected or misbound enrollment confirmation";
const std::string kControlCharacters = "control plane returned an identity with control characters";

INSTANTIATE_TEST_SUITE_P(
    Replies, EnrollmentReplyTest,
    ::testing::Values(
        ReplyCase{"group_null", {"enroll-set=group_id:null"}, ""},
        ReplyCase{"group_absent", {"enroll-drop=group_id"}, ""},
        ReplyCase{"identities_of_128_bytes",
                  {"enroll-set=tenant_id:\"" + std::string(128, 't') + "\"",
                   "enroll-set=group_id:\"" + std::string(128, 'g') + "\""},
                  ""},
        ReplyCase{"thirteen_verbs_with_duplicates", {"enroll-set=allowed_verbs:" + Verbs(13)}, ""},
        ReplyCase{"protocol_version_2",
                  {"enroll-set=protocol_version:2"},
                  "control plane returned an unsupported protocol version"},
        ReplyCase{"blank_asset",
                  {"enroll-set=asset_id:\" \""},
                  "control plane returned an empty asset or tenant identity"},
        ReplyCase{"empty_tenant",
                  {"enroll-set=tenant_id:\"\""},
                  "control plane returned an empty asset or tenant identity"},
        ReplyCase{"asset_of_129_bytes",
                  {"enroll-set=asset_id:\"" + std::string(129, 'a') + "\""},
                  "control plane returned an oversized identity"},
        ReplyCase{"group_of_129_bytes",
                  {"enroll-set=group_id:\"" + std::string(129, 'g') + "\""},
                  "control plane returned an oversized identity"},
        ReplyCase{"fourteen_verbs",
                  {"enroll-set=allowed_verbs:" + Verbs(14, "no.such.verb")},
                  "control plane returned too many allowed verbs"},
        ReplyCase{"no_certificate",
                  {"enroll-set=client_certificate_chain_pem:\" \\n\""},
                  "control plane returned no mTLS certificate"},
        ReplyCase{"verb_case_matters",
                  {"enroll-set=allowed_verbs:" + Verbs(2, "Inventory.collect")},
                  "control plane returned unknown allowed verb Inventory.collect"},
        ReplyCase{
            "asset_with_escape", {"enroll-set=asset_id:\"a\\u001b[31m\""}, kControlCharacters},
        ReplyCase{"tenant_with_line_feed",
                  {"enroll-set=tenant_id:\"t\\nQuenlow agent: forged\""},
                  kControlCharacters},
        ReplyCase{
            "group_with_c1_control", {"enroll-set=group_id:\"g\\u009b31m\""}, kControlCharacters},
        ReplyCase{"asset_with_delete", {"enroll-set=asset_id:\"a\\u007f\""}, kControlCharacters},
        ReplyCase{
            "identities_beyond_ascii",
            {"enroll-set=tenant_id:\"t\\u00e9\\u00a0\"", "enroll-set=group_id:\"\\u0434\\u200b\""},
            ""},
        ReplyCase{"unknown_verb_with_escapes_and_100_kb",
                  {"enroll-set=allowed_verbs:[\"x\\n\\u001b[31mQuenlow agent: forged" +
                   std::string(100000, 'y') + "\"]"},
                  "control plane returned unknown allowed verb x\\n\\x1b[31mQuenlow agent: "
                  "forged" +
                      std::string(32, 'y') + "..."},
        ReplyCase{"mismatched_certificate",
                  {"mismatched-certificate"},
                  "issued mTLS identity is unusable: mTLS identity is invalid: the certificate "
                  "does not match the private key"},
        ReplyCase{"misbound_confirmation", {"misbound-confirm"}, kMisbound},
        ReplyCase{"rejected_confirmation", {"reject-confirm"}, kMisbound},
        ReplyCase{"confirmation_version_2", {"confirm-set=protocol_version:2"}, kMisbound},
        ReplyCase{"confirmation_other_asset", {"confirm-set=asset_id:\"other\""}, kMisbound},
        ReplyCase{"enroll_forbidden",
                  {"enroll-http-status=403"},
                  "control plane returned HTTP 403 Forbidden"},
        ReplyCase{"confirm_server_error",
                  {"confirm-http-status=500"},
                  "control plane returned HTTP 500 Internal Server Error"},
        ReplyCase{"oversized_reply",
                  {"oversized-body=1048577"},
                  "control-plane response exceeds the size limit"},
        ReplyCase{"oversized_chunked_reply",
                  {"oversized-chunked=1048577"},
                  "control-plane response exceeds the size limit"},
        ReplyCase{"reply_of_exactly_the_limit", {"oversized-chunked=1048576"}, ""},
        ReplyCase{"empty_reply", {"enroll-raw="}, "control-plane response is invalid: ", true},
        ReplyCase{"repeated_member",
                  {"enroll-raw={\"asset_id\":\"a\",\"asset_id\":\"b\"}"},
                  "control-plane response is invalid: ",
                  true},
        ReplyCase{"missing_tenant",
                  {"enroll-drop=tenant_id"},
                  "control-plane response is invalid: missing field `tenant_id`"},
        ReplyCase{"slow_reply", {"slow-body=5"}, "outbound HTTPS request failed: ", true, true}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// The public key of RFC 8032's first test vector.
constexpr char kUsableKey[] = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a\n";

TEST_F(EnrollmentTest, RefusalsBeforeAnyTraffic) {
  const std::string key(64, 'a');
  // The all-zero key is of small order; 0x02 followed by zeros is not a point.
  std::string weak(64, '0');
  std::string not_a_point = "02" + std::string(62, '0');
  struct Case {
    std::string name;
    std::optional<std::string> host;
    std::string url;
    std::string token;
    std::string key;
    std::string error;
  } cases[] = {
      {"no host", std::nullopt, "https://127.0.0.1", "t", key,
       "cannot determine a non-empty hostname"},
      {"blank host", " \t", "https://127.0.0.1", "t", key, "cannot determine a non-empty hostname"},
      {"bad url", "h", "http://127.0.0.1", "t", key, "control-plane URL must use HTTPS"},
      {"empty token", "h", "https://127.0.0.1", "", key, "enrollment token is empty"},
      {"short key", "h", "https://127.0.0.1", "t", std::string(63, 'a'),
       "expected 64 hexadecimal characters"},
      {"bad digit", "h", "https://127.0.0.1", "t", std::string(63, 'a') + "g",
       "invalid hexadecimal character"},
      {"weak key", "h", "https://127.0.0.1", "t", weak, "server job-signing public key is weak"},
      {"not a point", "h", "https://127.0.0.1", "t", not_a_point,
       "server job-signing public key is invalid"},
      {"long host", std::string(256, 'h'), "https://127.0.0.1", "t", key,
       "hostname exceeds 255 bytes"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.entries.clear();
    figures_->host_name = c.host;
    EnrollmentInputs inputs;
    inputs.server_url = c.url;
    inputs.token = SecretString(c.token);
    inputs.server_key_text = SecretString(c.key == key ? kUsableKey : c.key);
    inputs.state_dir = StateDir();
    ExpectLoggedRefusal(Run(std::move(inputs)), c.error);
  }
}

TEST_F(EnrollmentTest, ExistingStateOrUnwritableLogStopsBeforeTheExchange) {
  std::filesystem::create_directories(StateDir());
  { std::ofstream(StateDir() + "/state-b.json") << "{}"; }
  EnrollmentInputs inputs;
  inputs.server_url = "https://127.0.0.1";
  inputs.token = SecretString("t");
  inputs.state_dir = StateDir();
  auto outcome = Run(std::move(inputs));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            "cannot enroll into agent state directory: agent state already exists; explicit "
            "re-enrollment is required");
  EXPECT_TRUE(log_.entries.empty());

  std::filesystem::remove(StateDir() + "/state-b.json");
  std::filesystem::create_directory(StateDir() + kSeparator + "quenlow.log");
  EnrollmentInputs again;
  again.server_url = "https://127.0.0.1";
  again.state_dir = StateDir();
  outcome = Run(std::move(again));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().starts_with("cannot write local action log: ")) << outcome.error();
  EXPECT_FALSE(AnyStateFile());
}

// The first generation is in place but its directory flush fails: the
// enrollment fails, and it leaves no state file (nor a temporary) behind,
// so it can simply be run again.
TEST_F(EnrollmentTest, AFailedFirstCommitLeavesNoStateFile) {
  auto plane = StartControlPlane();
  if (!plane) GTEST_SKIP() << "cannot bind port 443 on a loopback address";
  for (FileOp op : {FileOp::kSyncDirectory, FileOp::kRename, FileOp::kWrite}) {
    SCOPED_TRACE(testing::FileOpName(op));
    log_.entries.clear();
    FaultInjectingFiles files(DefaultProtectedFiles());
    files.SetPlan({.op = op, .nth = 1, .error_code = EIO});

    auto outcome = Run(Inputs(*plane), {}, files);

    ASSERT_TRUE(files.fault_injected());
    ExpectLoggedRefusal(outcome, "cannot commit enrolled state: " + OsErrorText(EIO));
    EXPECT_FALSE(std::filesystem::exists(StateDir() + "/state-b.json.new"));
  }
  auto again = Run(Inputs(*plane));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(std::filesystem::exists(StateDir() + "/state-b.json"));
}

#if !defined(_WIN32)
// The state directory is opened once: a directory that belongs to another
// user is refused before anything is written into it. (The Windows owner
// check is in tests/platform/windows_platform_test.cc.)
TEST_F(EnrollmentTest, AStateDirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  std::filesystem::create_directories(StateDir());
  ASSERT_EQ(::chown(StateDir().c_str(), 65534, 65534), 0);
  EnrollmentInputs inputs;
  inputs.server_url = "https://127.0.0.1";
  inputs.token = SecretString("t");
  inputs.state_dir = StateDir();
  auto outcome = Run(std::move(inputs));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            "cannot lock agent state directory: " + DirectoryNotOwnedMessage(StateDir()));
  EXPECT_TRUE(std::filesystem::is_empty(StateDir()));
  EXPECT_TRUE(log_.entries.empty());
}
#endif

TEST_F(EnrollmentTest, AHostNameOf255BytesIsAccepted) {
  auto plane = StartControlPlane();
  if (!plane) GTEST_SKIP() << "cannot bind port 443 on a loopback address";
  figures_->host_name = std::string(251, 'h') + ".lan";
  auto outcome = Run(Inputs(*plane));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
}

// Two enroll commands on one directory: the one that holds the writer lock
// goes on, the other stops at once; exactly one state results.
TEST_F(EnrollmentTest, TwoEnrollCommandsAtOnce) {
  auto plane = StartControlPlane({"slow-body=2"});
  if (!plane) GTEST_SKIP() << "cannot bind port 443 on a loopback address";
  std::vector<std::string> args = {"enroll",
                                   "--server-url",
                                   plane->ready()["url"].get<std::string>(),
                                   "--token-file",
                                   plane->ready()["token_file"].get<std::string>(),
                                   "--server-job-key-file",
                                   plane->ready()["server_job_key_file"].get<std::string>(),
                                   "--ca-file",
                                   plane->ready()["ca_file"].get<std::string>(),
                                   "--state-dir",
                                   StateDir()};
  testing::ProcessOutput first, second;
  std::thread slow([&] { first = testing::RunProgram(QUENLOW_AGENT_BINARY, args); });
  // The second starts once the first holds the lock (its log has begun).
  for (int i = 0; i < 200 && !std::filesystem::exists(StateDir() + kSeparator + "quenlow.log");
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  second = testing::RunProgram(QUENLOW_AGENT_BINARY, args);
  slow.join();
  EXPECT_EQ(first.exit_status, 0) << first.err;
  EXPECT_TRUE(first.out.starts_with("Enrolled asset asset-")) << first.out;
  EXPECT_NE(first.out.find(". Local log: " + StateDir() + kSeparator + "quenlow.log\n"),
            std::string::npos)
      << first.out;
  EXPECT_EQ(second.exit_status, 2);
  EXPECT_EQ(second.out, "");
  EXPECT_TRUE(
      second.err.starts_with("Quenlow agent: cannot lock agent state directory: another "
                             "Quenlow state writer is already running: "))
      << second.err;
  EXPECT_TRUE(std::filesystem::exists(StateDir() + "/state-b.json"));
}

}  // namespace
}  // namespace quenlow
