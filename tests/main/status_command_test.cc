// `status` end to end: the built program on hand-made state directories.

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/env.h"
#include "platform/path_names.h"
#include "platform/protected_files.h"
#include "state/state_directory.h"
#include "support/test_support.h"

namespace quenlow {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOutput;
using testing::ReadWholeFile;
using testing::RunProgram;
using testing::TempDir;

ProcessOutput RunStatus(const std::string& state_dir) {
  return RunProgram(QUENLOW_AGENT_BINARY, {"status", "--state-dir", state_dir});
}

std::string Buckets() {
  std::string text = "[";
  for (int i = 0; i < 12; ++i) {
    text += std::string(i ? "," : "") + R"({"count":3,"centre":1.5,"mad":0.25})";
  }
  return text + "]";
}

std::string Signals(int count) {
  std::string text = "{";
  for (int i = 0; i < count; ++i) {
    std::string name = "signal_" + std::to_string(i);
    text += std::string(i ? "," : "") + "\"" + name + "\":{\"name\":\"" + name +
            R"(","threshold":3.5,"alpha":0.05,"higher_is_worse":true,"buckets":)" + Buckets() + "}";
  }
  return text + "}";
}

struct StateText {
  std::string generation = "1";
  std::string group = R"("group_id":"group-7",)";
  std::string verbs = R"(["inventory.collect","metrics.collect"])";
  std::string events = "[]";
  std::string ledger = "{}";
  std::string signals = "{}";
  std::string renewal = "null";
  std::string asset = "asset-1";

  std::string Render() const {
    return R"({"generation":)" + generation +
           R"(,"protocol_version":1,"server_url":"https://control.example.test",)"
           R"("custom_ca_pem":"-----BEGIN CERTIFICATE-----\nCA-SECRETLESS\n-----END CERTIFICATE-----\n",)"
           R"("asset_id":")" +
           asset + R"(","tenant_id":"tenant-1",)" + group + R"("allowed_verbs":)" + verbs +
           R"(,"server_job_key_hex":"5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e5e",)"
           R"("agent_signing_key_hex":"7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a",)"
           R"("client_certificate_chain_pem":"-----BEGIN CERTIFICATE-----\nCLIENTCERT\n-----END CERTIFICATE-----\n",)"
           R"("client_private_key_pem":"-----BEGIN PRIVATE KEY-----\nTOPSECRETKEY\n-----END PRIVATE KEY-----\n",)"
           R"("max_seen_unix_ms":1700000000000,"next_event_sequence":2,"pending_events":)" +
           events + R"(,"job_ledger":)" + ledger + R"(,"recognizer":{"signals":)" + signals +
           R"(},"pending_renewal":)" + renewal + "}";
  }
};

// Windows paths hold backslashes, which JSON escapes.
std::string JsonEscaped(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '\\' || c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

std::string Document(const std::string& state_dir, const std::string& group_id,
                     const std::string& verbs, int known_jobs, int pending_events,
                     int state_bytes) {
  return "{\n"
         "  \"allowed_verbs\": " +
         verbs +
         ",\n"
         "  \"asset_id\": \"asset-1\",\n"
         "  \"group_id\": " +
         group_id +
         ",\n"
         "  \"known_jobs\": " +
         std::to_string(known_jobs) +
         ",\n"
         "  \"local_log\": \"" +
         JsonEscaped(JoinPathName(state_dir, "quenlow.log")) +
         "\",\n"
         "  \"pending_events\": " +
         std::to_string(pending_events) +
         ",\n"
         "  \"recognizer_state_bytes\": " +
         std::to_string(state_bytes) +
         ",\n"
         "  \"server_url\": \"https://control.example.test\",\n"
         "  \"tenant_id\": \"tenant-1\"\n"
         "}\n";
}

const char kTwoVerbs[] = "[\n    \"inventory.collect\",\n    \"metrics.collect\"\n  ]";

TEST(StatusCommandTest, FreshlyEnrolledAgent) {
  TempDir dir;
  dir.WriteFile("state-b.json", StateText().Render());
  ProcessOutput result = RunStatus(dir.path().string());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out, Document(dir.path().string(), "\"group-7\"", kTwoVerbs, 0, 0, 0));
}

// The name reaches the agent and the system unchanged (a Windows argv in
// the ANSI code page, or a narrow path, would turn it into "?" or mojibake).
TEST(StatusCommandTest, NonAsciiStateDirectoryKeepsItsName) {
  TempDir dir;
  const std::string state = dir.Join("Zust\xc3\xa4nde-\xe7\x8a\xb6\xe6\x80\x81-\xf0\x9f\x94\x92");
  fs::create_directory(testing::PathFromUtf8(state));
  std::ofstream(testing::PathFromUtf8(state) / "state-b.json", std::ios::binary)
      << StateText().Render();
  ProcessOutput result = RunStatus(state);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, Document(state, "\"group-7\"", kTwoVerbs, 0, 0, 0));
}

TEST(StatusCommandTest, AbsentGroupAndNoVerbs) {
  TempDir dir;
  StateText state;
  state.group = "";
  state.verbs = "[]";
  dir.WriteFile("state-b.json", state.Render());
  ProcessOutput result = RunStatus(dir.path().string());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, Document(dir.path().string(), "null", "[]", 0, 0, 0));
}

TEST(StatusCommandTest, CountsEventsJobsAndSignalsButShowsNoSecret) {
  TempDir dir;
  StateText state;
  state.events =
      R"([{"event_id":"asset-1:0000000000000000","captured_at_unix_ms":1,"kind":"finding",)"
      R"("body":{"secret_body":"EVENTBODY"}},)"
      R"({"event_id":"asset-1:0000000000000001","captured_at_unix_ms":2,"kind":"agent_notice",)"
      R"("body":null}])";
  state.ledger =
      R"({"job-a":{"signature_hex":"SIGNATUREHEX","not_after_unix_ms":5,)"
      R"("state":{"state":"started","started_at_unix_ms":4}},)"
      R"("job-b":{"signature_hex":"SIGNATUREHEX","not_after_unix_ms":5,)"
      R"("state":{"state":"finished","report":{"job_id":"job-b","status":"succeeded","result":"LEDGERRESULT"}}},)"
      R"("job-c":{"signature_hex":"SIGNATUREHEX","not_after_unix_ms":5,)"
      R"("state":{"state":"started","started_at_unix_ms":4}}})";
  state.signals = Signals(12);
  state.renewal =
      R"({"request":{"body":{"protocol_version":1,"asset_id":"asset-1","tenant_id":"tenant-1",)"
      R"("agent_public_key_hex":"PUBKEY","mtls_csr_pem":"CSRPEM","request_id":"REQ"},)"
      R"("agent_signature_hex":"RENEWSIG"},"client_private_key_pem":"RENEWALPRIVATEKEY"})";
  dir.WriteFile("state-b.json", state.Render());

  ProcessOutput result = RunStatus(dir.path().string());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, Document(dir.path().string(), "\"group-7\"", kTwoVerbs, 3, 2, 4032));
  for (const char* secret :
       {"7a7a7a7a", "TOPSECRETKEY", "CLIENTCERT", "CA-SECRETLESS", "5e5e5e5e", "EVENTBODY",
        "SIGNATUREHEX", "LEDGERRESULT", "RENEWALPRIVATEKEY", "RENEWSIG", "CSRPEM", "job-a"}) {
    EXPECT_EQ(result.out.find(secret), std::string::npos) << secret;
    EXPECT_EQ(result.err.find(secret), std::string::npos) << secret;
  }
}

TEST(StatusCommandTest, ShowsTheNewestValidGeneration) {
  TempDir dir;
  StateText older;
  older.generation = "6";
  older.asset = "asset-1";
  StateText newer;
  newer.generation = "7";
  newer.asset = "asset-newer";
  dir.WriteFile("state-a.json", older.Render());
  dir.WriteFile("state-b.json", newer.Render());
  ProcessOutput result = RunStatus(dir.path().string());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_NE(result.out.find("\"asset_id\": \"asset-newer\""), std::string::npos) << result.out;

  // A damaged newest file falls back to the older generation.
  dir.WriteFile("state-b.json", newer.Render().substr(0, 200));
  result = RunStatus(dir.path().string());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, Document(dir.path().string(), "\"group-7\"", kTwoVerbs, 0, 0, 0));
}

TEST(StatusCommandTest, LoadFailuresCarryTheStoreText) {
  struct Case {
    const char* name;
    void (*make)(const TempDir& dir);
    std::string err;
  } cases[] = {
      {"empty", [](const TempDir&) {},
       "Quenlow agent: cannot load enrolled state: agent is not enrolled\n"},
      {"only_invalid",
       [](const TempDir& dir) {
         StateText state;
         state.generation = "-1";
         dir.WriteFile("state-a.json", state.Render());
         dir.WriteFile("state-b.json", "{");
       },
       "Quenlow agent: cannot load enrolled state: no valid supported state generation "
       "remains\n"},
      {"protocol_2",
       [](const TempDir& dir) {
         std::string text = StateText().Render();
         text.replace(text.find("\"protocol_version\":1"), 20, "\"protocol_version\":2");
         dir.WriteFile("state-b.json", text);
       },
       "Quenlow agent: cannot load enrolled state: no valid supported state generation "
       "remains\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.make(dir);
    ProcessOutput result = RunStatus(dir.path().string());
    EXPECT_EQ(result.exit_status, 2) << c.name;
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
  }

  TempDir dir;
  ProcessOutput missing = RunStatus(dir.Join("missing"));
  EXPECT_EQ(missing.exit_status, 2);
  // ENOENT and ERROR_FILE_NOT_FOUND are both 2; the text is the system's.
  EXPECT_EQ(missing.err, "Quenlow agent: cannot load enrolled state: " + OsErrorText(2) + "\n");
  dir.WriteFile("file", "");
  ProcessOutput not_directory = RunStatus(dir.Join("file"));
  EXPECT_EQ(not_directory.err,
            "Quenlow agent: cannot load enrolled state: state directory must be a non-reparse "
            "local directory\n");
}

#if !defined(_WIN32)
// However the path is spelt, a link is not followed to a state directory.
TEST(StatusCommandTest, ALinkedStateDirectoryIsRefusedWithATrailingSlashToo) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  std::ofstream(dir.path() / "real" / "state-b.json") << StateText().Render();
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  for (const char* spelling : {"link", "link/", "link/."}) {
    ProcessOutput result = RunStatus(dir.Join(spelling));
    EXPECT_EQ(result.exit_status, 2) << spelling;
    EXPECT_EQ(result.out, "") << spelling;
    EXPECT_EQ(result.err,
              "Quenlow agent: cannot load enrolled state: state directory must be a non-reparse "
              "local directory\n")
        << spelling;
  }
  EXPECT_EQ(RunStatus(dir.Join("real/")).exit_status, 0);
}

TEST(StatusCommandTest, AStateDirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  TempDir dir;
  const fs::path theirs = dir.path() / "theirs";
  fs::create_directory(theirs);
  std::ofstream(theirs / "state-b.json") << StateText().Render();
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ProcessOutput result = RunStatus(theirs.string());
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err,
            "Quenlow agent: cannot load enrolled state: state directory must be owned by the user "
            "running the agent: " +
                theirs.string() + "\n");
}

#endif

TEST(StatusCommandTest, WorksWhileAWriterHoldsTheLockAndWritesNothing) {
  TempDir dir;
  std::string text = StateText().Render();
  dir.WriteFile("state-b.json", text);
  auto directory = DefaultProtectedFiles().ensure_state_directory(dir.path().string());
  ASSERT_TRUE(directory.has_value());
  auto lock = acquire_writer_lock(**directory);
  ASSERT_TRUE(lock.has_value());
  std::set<std::string> before;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    before.insert(entry.path().filename().string());
  }

  ProcessOutput result = RunStatus(dir.path().string());
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, Document(dir.path().string(), "\"group-7\"", kTwoVerbs, 0, 0, 0));

  std::set<std::string> after;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    after.insert(entry.path().filename().string());
  }
  EXPECT_EQ(after, before);
  EXPECT_EQ(ReadWholeFile(dir.path() / "state-b.json"), text);
}

#if !defined(_WIN32)
TEST(StatusCommandTest, StateDirectoryThatIsNotUtf8CannotBePrinted) {
  TempDir parent;
  fs::path dir = parent.path() / "caf\xE9";
  fs::create_directory(dir);
  std::ofstream(dir / "state-b.json") << StateText().Render();
  ProcessOutput result = RunStatus(dir.string());
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err.rfind("Quenlow agent: cannot encode status: ", 0), 0u) << result.err;
}

#endif

TEST(StatusCommandTest, OptionRules) {
  ProcessOutput missing = RunProgram(QUENLOW_AGENT_BINARY, {"status"});
  EXPECT_EQ(missing.exit_status, 2);
  EXPECT_EQ(missing.out, "");
  ProcessOutput unknown =
      RunProgram(QUENLOW_AGENT_BINARY, {"status", "--state-dir", "x", "--once"});
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_EQ(unknown.err, "Quenlow agent: unknown option --once\n");
}

}  // namespace
}  // namespace quenlow
