// The real agent binary, one `run --once` cycle, against a control plane
// that misbehaves in the ways a hostile or broken peer can: a handshake or
// headers that never come, a body that trickles, floods of header lines,
// oversized bodies with and without a declared length, a certificate it may
// not trust, a certificate for another name, no request for the client
// certificate, replies that are not JSON or that are built to exhaust a
// parser or a terminal, and renewal chains that must not be installed. The
// state holds queued events and a stored renewal request, so each cycle
// meets the peer twice: at its sync and at its renewal. Every case must end
// within the client's time limits, in bounded memory (the child's peak
// resident size from wait4, against a well-behaved reply measured in the
// same run), with its error text on standard error and its entries in the
// log (plain, bounded lines only), and with every queued event, the stored
// request and the identity in use still in the state.
//
// All cases run at the same time, each with its own server on its own
// 127.0.0.N:443 and its own state directory, so the slow cases cost one
// time limit pair rather than one each.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "base/outside_text.h"
#include "platform/protected_files.h"
#include "server_process.h"
#include "state/sample_state.h"
#include "state/state_store.h"
#include "state/state_test_util.h"
#include "support/test_support.h"
#include "transport/mtls_key.h"
#include "trust/keys.h"

extern char** environ;

namespace quenlow {
namespace {

using nlohmann::json;
using testing::ReadWholeFile;
using testing::ServerProcess;
using testing::TempDir;

const std::string kHostileServer =
    std::string(QUENLOW_SOURCE_DIR) + "/tests/transport/hostile_server.py";
constexpr int kCannotBind = 77;

constexpr std::string_view kSyncWarning = "Quenlow agent: sync failed; durable events retained: ";
constexpr std::string_view kRenewalWarning =
    "Quenlow agent: certificate renewal failed; the current certificate stays in use: ";
constexpr std::string_view kTooLarge = "control-plane response exceeds the size limit";
constexpr std::string_view kRequestFailed = "outbound HTTPS request failed: ";

// The client's whole-request limit, once for the sync and once for the
// renewal, plus room for the rest of the cycle on a loaded machine (all
// cases start at once; under the sanitizers a cycle takes up to half a
// minute then). A case still running at this point has not kept to the
// client's limits; the error texts tell which limit ended the others.
constexpr auto kCycleDeadline = std::chrono::seconds(2 * 30 + 90);

// The agent may hold a whole 1 MiB body and what parsing it costs; a peer
// must not make it hold more.
constexpr long kMemoryMarginKiB = 4 * 1024;
// AddressSanitizer keeps freed blocks resident in its quarantine, so there
// the peak says nothing about what the agent holds: the optimised build
// checks it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPeakMemoryIsMeaningful = false;
#else
constexpr bool kPeakMemoryIsMeaningful = true;
#endif
// A renewal chain is parsed certificate by certificate before it is
// refused: about 7 KiB of memory for each of the ~1,500 certificates that
// fit into a 1 MiB reply (measured: 10.4 MiB above the reference).
constexpr long kChainMemoryMarginKiB = 16 * 1024;

// How the failure text of one exchange must look: the whole text, or (for
// the wording of the TLS library) a fixed prefix and a word of the cause.
struct Expected {
  std::string text;
  std::string cause_word;  // empty: `text` is the whole message

  bool Matches(std::string_view message) const {
    if (cause_word.empty()) return message == text;
    return message.starts_with(text) && message.find(cause_word) != std::string_view::npos;
  }
};

Expected Exact(std::string_view text) { return {std::string(text), ""}; }
Expected RequestFailed(std::string_view word) {
  return {std::string(kRequestFailed), std::string(word)};
}
Expected ReadFailed(std::string_view word) {
  return {"cannot read control-plane response: ", std::string(word)};
}

// What the peer sees of the agent.
enum class Peer {
  kRequestsOverMutualTls,  // both requests, with the client certificate
  kAnonymousRequests,      // both requests; it never asked for a certificate
  kNothing,                // a peer the client cannot trust: no request, no certificate
};

struct HostileCase {
  std::string name;
  std::vector<std::string> server_args;
  // nullopt: the sync succeeds (the reference case).
  std::optional<Expected> sync_error;
  Expected renewal_error;
  Peer peer;
  long memory_margin_kib = kMemoryMarginKiB;
  // Whether the state starts with a stored renewal request; without one the
  // renewal runs only when the sync reply asks for it, and must store its
  // new request before it sends it.
  bool request_stored = true;
};

// The HTTP library's words for the 10 s connect limit (which covers the
// handshake) and for the 30 s whole-request limit.
constexpr std::string_view kConnectTimeout = "SSL connection timeout";
constexpr std::string_view kRequestTimeout = "Operation timed out after";
// libcurl's own bound on the response headers (300 KiB, all responses of
// the request together, interim ones included).
constexpr std::string_view kHeadersTooLarge = "Too large response headers";

const std::string kMissingAsset = "control-plane response is invalid: missing field `asset_id`";

const std::string kTruncatedObject =
    "control-plane response is invalid: parse error at line 1, column 23: syntax error while "
    "parsing object key - unexpected end of input; expected string literal";
// The reply's text and the parser's own backslash, escaped.
const std::string kUnescapedControl =
    R"(control-plane response is invalid: parse error at line 1, column 28: syntax error while )"
    R"(parsing value - invalid string: control character U+001B (ESC) must be escaped to )"
    R"(\\u001B)";
const std::string kRepeatedDisplayControls =
    R"(control-plane response is invalid: repeated member name "\u009b2J\u202e\x7f")";
const std::string kKeyMismatch =
    "renewed mTLS identity is unusable: mTLS identity is invalid: the certificate does not match "
    "the private key";
const std::string kNoCertificate =
    "renewed mTLS identity is unusable: mTLS identity is invalid: no certificate in the identity "
    "PEM";
const std::string kTooDeep = "control-plane response is invalid: nesting deeper than 512 levels";
const std::string kNumberTooLarge =
    "control-plane response is invalid: number overflow: beyond the range of a float";

std::vector<HostileCase> Cases() {
  const std::string sixty_four_mib = std::to_string(64 << 20);
  const std::string over_limit = std::to_string(2 << 20);
  return {
      {"well-behaved reply (reference)",
       {"--mode", "reply", "--text", R"({"protocol_version":1})"},
       std::nullopt,
       Exact(kMissingAsset),
       Peer::kRequestsOverMutualTls},
      {"TLS handshake never answered",
       {"--mode", "stall-handshake"},
       RequestFailed(kConnectTimeout),
       RequestFailed(kConnectTimeout),
       Peer::kNothing},
      {"slow headers",
       {"--mode", "slow-headers"},
       RequestFailed(kRequestTimeout),
       RequestFailed(kRequestTimeout),
       Peer::kRequestsOverMutualTls},
      {"endless header lines",
       {"--mode", "header-flood"},
       RequestFailed(kHeadersTooLarge),
       RequestFailed(kHeadersTooLarge),
       Peer::kRequestsOverMutualTls},
      {"endless Transfer-Encoding lines",
       {"--mode", "header-flood", "--text", "Transfer-Encoding"},
       RequestFailed(kHeadersTooLarge),
       RequestFailed(kHeadersTooLarge),
       Peer::kRequestsOverMutualTls},
      {"endless interim responses",
       {"--mode", "interim-flood"},
       RequestFailed(kHeadersTooLarge),
       RequestFailed(kHeadersTooLarge),
       Peer::kRequestsOverMutualTls},
      {"trickling body",
       {"--mode", "trickle", "--value", "4096"},
       RequestFailed(kRequestTimeout),
       RequestFailed(kRequestTimeout),
       Peer::kRequestsOverMutualTls},
      {"connection closed inside the body",
       {"--mode", "cut", "--value", "4096"},
       ReadFailed("transfer closed"),
       ReadFailed("transfer closed"),
       Peer::kRequestsOverMutualTls},
      {"declared oversize",
       {"--mode", "body", "--value", sixty_four_mib},
       Exact(kTooLarge),
       Exact(kTooLarge),
       Peer::kRequestsOverMutualTls},
      {"undeclared oversize, chunked",
       {"--mode", "chunked", "--value", over_limit},
       Exact(kTooLarge),
       Exact(kTooLarge),
       Peer::kRequestsOverMutualTls},
      {"undeclared oversize, ended by closing",
       {"--mode", "close", "--value", over_limit},
       Exact(kTooLarge),
       Exact(kTooLarge),
       Peer::kRequestsOverMutualTls},
      {"64 MiB string",
       {"--mode", "long-string", "--value", sixty_four_mib},
       Exact(kTooLarge),
       Exact(kTooLarge),
       Peer::kRequestsOverMutualTls},
      {"certificate of another CA",
       {"--mode", "echo", "--server-cert", "other-ca"},
       RequestFailed("unable to get local issuer certificate"),
       RequestFailed("unable to get local issuer certificate"),
       Peer::kNothing},
      {"certificate for another name",
       {"--mode", "echo", "--server-host", "wrong.example"},
       RequestFailed("IP address mismatch"),
       RequestFailed("IP address mismatch"),
       Peer::kNothing},
      {"no client-certificate request",
       {"--mode", "status", "--value", "401", "--no-client-certificate-request"},
       Exact("control plane returned HTTP 401 Unauthorized"),
       Exact("control plane returned HTTP 401 Unauthorized"),
       Peer::kAnonymousRequests},
      {"invalid JSON",
       {"--mode", "reply", "--text", R"({"protocol_version":1,)"},
       Exact(kTruncatedObject),
       Exact(kTruncatedObject),
       Peer::kRequestsOverMutualTls},
      {"invalid JSON with terminal controls, a forged line and a long token",
       {"--mode", "reply", "--text",
        "{\"protocol_version\":1,\"x\":\"\x1b]0;owned\x07\nQuenlow agent: forged" +
            std::string(4000, 'A')},
       Exact(kUnescapedControl),
       Exact(kUnescapedControl),
       Peer::kRequestsOverMutualTls},
      {"repeated member name holding display controls",
       {"--mode", "reply", "--text",
        R"({"protocol_version":1,"\u009b2J\u202e\u007f":1,"\u009b2J\u202e\u007f":2})"},
       Exact(kRepeatedDisplayControls),
       Exact(kRepeatedDisplayControls),
       Peer::kRequestsOverMutualTls},
      {"renewal chain of 1 MiB of certificates",
       {"--mode", "renewal-reply", "--text", "@many-certificates", "--value", "1000000"},
       std::nullopt,
       Exact(kKeyMismatch),
       Peer::kRequestsOverMutualTls,
       kChainMemoryMarginKiB},
      {"renewal chain for a key the agent does not hold",
       {"--mode", "renewal-reply", "--text", "@other-key"},
       std::nullopt,
       Exact(kKeyMismatch),
       Peer::kRequestsOverMutualTls},
      {"renewal chain of terminal controls",
       {"--mode", "renewal-reply", "--text", "\x1b]0;owned\x07\u009b2J\u202e\nnot a certificate"},
       std::nullopt,
       Exact(kNoCertificate),
       Peer::kRequestsOverMutualTls},
      {"renewal asked for by the sync reply, refused reply to the renewal",
       {"--mode", "reply", "--text", R"({"protocol_version":1,"renew_certificate":true})"},
       std::nullopt,
       Exact(kMissingAsset),
       Peer::kRequestsOverMutualTls,
       kMemoryMarginKiB,
       false},
      {"JSON nested 100000 deep",
       {"--mode", "nested", "--value", "100000"},
       Exact(kTooDeep),
       Exact(kTooDeep),
       Peer::kRequestsOverMutualTls},
      {"number of 10000 digits",
       {"--mode", "long-number", "--value", "10000"},
       Exact(kNumberTooLarge),
       Exact(kNumberTooLarge),
       Peer::kRequestsOverMutualTls},
  };
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Characters that reorder or break a displayed line (with the control
// characters, what a peer must never get onto a terminal or into the log).
bool HasDisplayControl(std::string_view line) {
  for (std::string_view mark :
       {"\u061c", "\u200e", "\u200f", "\u2028", "\u2029", "\u202a", "\u202b", "\u202c", "\u202d",
        "\u202e", "\u2066", "\u2067", "\u2068", "\u2069"}) {
    if (line.find(mark) != std::string_view::npos) return true;
  }
  return HasControlCharacter(line);
}

// What one case wrote for people: standard error and the log, line by line.
void ExpectOnlyPlainBoundedLines(const std::string& text) {
  constexpr std::size_t kLongestLine = 1024;
  for (const std::string& line : Lines(text)) {
    EXPECT_FALSE(HasDisplayControl(line)) << line;
    EXPECT_LE(line.size(), kLongestLine) << line;
  }
}

int Count(const std::string& text, std::string_view needle) {
  int count = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

std::string EventIds(const std::vector<OutboundEvent>& events) {
  std::string ids;
  for (const OutboundEvent& event : events) ids += event.event_id + " ";
  return ids;
}

// An enrolled state that trusts the server's CA and holds its client
// identity, with events of every kind queued and a renewal request stored.
AgentState StateFor(const ServerProcess& server, const json& ready) {
  AgentState state = testing::FullState();
  state.server_url = ready["url"].get<std::string>();
  state.custom_ca_pem = ReadWholeFile(server.File("ca.pem"));
  const std::string identity = ReadWholeFile(server.File("client-identity.pem"));
  const std::size_t key_at = identity.find("-----BEGIN PRIVATE KEY-----");
  state.client_certificate_chain_pem = identity.substr(0, key_at);
  state.client_private_key_pem = SecretString(identity.substr(key_at));
  state.server_job_key_hex =
      AgentSigningKey::FromSeedHex(std::string(64, '2')).value().PublicKeyHex();
  // A stored request with a real key and certificate request, so that only
  // the reply can make the renewal fail.
  MtlsKey key = MtlsKey::Generate().value();
  state.pending_renewal->request.body.mtls_csr_pem = BuildCsr(key, state.asset_id).value();
  state.pending_renewal->client_private_key_pem = key.PrivateKeyPem().value();
  return state;
}

// One case while it runs: its server, its state directory and the agent.
struct CaseRun {
  const HostileCase* c = nullptr;
  std::unique_ptr<TempDir> dir;
  std::unique_ptr<ServerProcess> server;
  AgentState before;
  pid_t pid = -1;
  std::chrono::steady_clock::time_point started;
  // Filled in when the agent has ended.
  int exit_status = -1;
  bool killed = false;
  long max_rss_kib = 0;
  double seconds = 0;

  std::string StateDir() const { return dir->Join("state"); }
  std::string ErrPath() const { return dir->Join("stderr"); }
  std::string OutPath() const { return dir->Join("stdout"); }
};

pid_t SpawnAgent(const CaseRun& run) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, run.OutPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, run.ErrPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  std::vector<std::string> args = {QUENLOW_AGENT_BINARY, "run", "--state-dir", run.StateDir(),
                                   "--once"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for every agent; one still running at the deadline is killed. The
// peak resident size comes from the kernel's accounting of each child.
void WaitForAll(std::vector<CaseRun>& runs) {
  std::size_t left = runs.size();
  while (left > 0) {
    for (CaseRun& run : runs) {
      if (run.pid <= 0) continue;
      int status = 0;
      rusage usage{};
      pid_t waited = ::wait4(run.pid, &status, WNOHANG, &usage);
      const auto now = std::chrono::steady_clock::now();
      if (waited == 0 && now - run.started > kCycleDeadline) {
        ::kill(run.pid, SIGKILL);
        waited = ::wait4(run.pid, &status, 0, &usage);
        run.killed = true;
      }
      if (waited != run.pid) continue;
      run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      run.max_rss_kib = usage.ru_maxrss;
      run.seconds = std::chrono::duration<double>(now - run.started).count();
      run.pid = -1;
      --left;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class HostilePeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::SystemPythonHasCryptography()) {
      GTEST_SKIP() << "/usr/bin/python3 with python3-cryptography is not available";
    }
    ::setenv("NO_PROXY", "127.0.0.0/8,localhost", 1);
  }
};

// QUENLOW_HOSTILE_CASES=TEXT runs only the cases whose name holds TEXT (and
// the reference), for working on one case by hand.
std::vector<HostileCase> SelectedCases() {
  std::vector<HostileCase> cases = Cases();
  const char* only = std::getenv("QUENLOW_HOSTILE_CASES");
  if (only == nullptr || *only == '\0') return cases;
  std::erase_if(cases, [&](const HostileCase& c) {
    return &c != &cases.front() && c.name.find(only) == std::string::npos;
  });
  return cases;
}

TEST_F(HostilePeerTest, EveryCaseEndsBoundedWithItsTextAndLosesNothing) {
  const std::vector<HostileCase> cases = SelectedCases();
  std::vector<CaseRun> runs(cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    CaseRun& run = runs[i];
    run.c = &cases[i];
    run.dir = std::make_unique<TempDir>();
    std::vector<std::string> args = cases[i].server_args;
    for (std::string arg : {"--address", "auto", "--port", "443"}) args.push_back(arg);
    run.server = std::make_unique<ServerProcess>(kHostileServer, args);
    std::optional<json> ready = run.server->WaitReady();
    if (!ready) {
      if (run.server->exit_status() == kCannotBind) GTEST_SKIP() << "port 443 cannot be bound here";
      FAIL() << "hostile server did not start for " << cases[i].name;
    }
    run.before = StateFor(*run.server, *ready);
    if (!cases[i].request_stored) run.before.pending_renewal.reset();
    std::filesystem::create_directory(run.StateDir());
    std::filesystem::permissions(run.StateDir(), std::filesystem::perms::owner_all);
    StateStore store =
        testing::EnrollmentStore(DefaultProtectedFiles(), run.StateDir(), run.before);
    ASSERT_TRUE(store.commit_first_generation().has_value()) << cases[i].name;
  }
  for (CaseRun& run : runs) {
    run.started = std::chrono::steady_clock::now();
    run.pid = SpawnAgent(run);
  }
  WaitForAll(runs);

  const long reference_kib = runs.front().max_rss_kib;
  for (CaseRun& run : runs) {
    const HostileCase& c = *run.c;
    SCOPED_TRACE(c.name);
    std::cout << c.name << ": " << run.seconds << " s, peak RSS " << run.max_rss_kib << " KiB\n"
              << ReadWholeFile(run.ErrPath());
    ASSERT_FALSE(run.killed) << "still running after "
                             << std::chrono::seconds(kCycleDeadline).count() << " s";
    EXPECT_EQ(run.exit_status, 0);
    if (kPeakMemoryIsMeaningful) {
      EXPECT_LE(run.max_rss_kib, reference_kib + c.memory_margin_kib);
    }
    EXPECT_EQ(ReadWholeFile(run.OutPath()), "");

    // Standard error: one line per failed exchange, with its text.
    std::vector<std::string> sync_lines;
    std::vector<std::string> renewal_lines;
    for (const std::string& line : Lines(ReadWholeFile(run.ErrPath()))) {
      if (line.starts_with(kSyncWarning)) {
        sync_lines.push_back(line.substr(kSyncWarning.size()));
      } else if (line.starts_with(kRenewalWarning)) {
        renewal_lines.push_back(line.substr(kRenewalWarning.size()));
      } else {
        ADD_FAILURE() << "unexpected standard error line: " << line;
      }
    }
    if (c.sync_error) {
      ASSERT_EQ(sync_lines.size(), 1u);
      EXPECT_TRUE(c.sync_error->Matches(sync_lines[0])) << sync_lines[0];
    } else {
      EXPECT_EQ(sync_lines.size(), 0u);
    }
    ASSERT_EQ(renewal_lines.size(), 1u);
    EXPECT_TRUE(c.renewal_error.Matches(renewal_lines[0])) << renewal_lines[0];

    const std::string log = ReadWholeFile(run.StateDir() + "/quenlow.log");
    ExpectOnlyPlainBoundedLines(ReadWholeFile(run.ErrPath()));
    ExpectOnlyPlainBoundedLines(log);
    EXPECT_EQ(Count(log, "transport.sync_failed"), c.sync_error ? 1 : 0) << log;
    EXPECT_EQ(Count(log, "transport.sync_succeeded"), c.sync_error ? 0 : 1) << log;
    EXPECT_EQ(Count(log, "transport.renewal_failed"), 1) << log;
    EXPECT_EQ(Count(log, "transport.certificate_renewed"), 0) << log;

    // Nothing queued or stored was lost, and the identity in use stayed.
    auto after = StateStore::open(DefaultProtectedFiles(), run.StateDir(), false);
    ASSERT_TRUE(after.has_value()) << after.error();
    // The cycle may queue events of its own (a job that was started and
    // never finished is reported); those that were queued stay, in order.
    const std::vector<OutboundEvent>& queued = after->state().pending_events;
    ASSERT_GE(queued.size(), run.before.pending_events.size()) << EventIds(queued);
    EXPECT_TRUE(std::equal(run.before.pending_events.begin(), run.before.pending_events.end(),
                           queued.begin()))
        << EventIds(queued);
    if (c.request_stored) {
      EXPECT_EQ(after->state().pending_renewal, run.before.pending_renewal);
    } else {
      // The new request was stored before it was sent, and stays for the
      // next cycle.
      ASSERT_TRUE(after->state().pending_renewal.has_value());
      EXPECT_EQ(after->state().pending_renewal->request.body.asset_id, run.before.asset_id);
    }
    EXPECT_EQ(after->state().client_certificate_chain_pem, run.before.client_certificate_chain_pem);
    EXPECT_TRUE(after->state().client_private_key_pem == run.before.client_private_key_pem);

    // A peer the client cannot trust learns nothing: no request, and the
    // client certificate is never presented to it.
    const std::string requests = std::filesystem::exists(run.server->File("requests"))
                                     ? ReadWholeFile(run.server->File("requests"))
                                     : "";
    const std::string handshakes = std::filesystem::exists(run.server->File("handshakes"))
                                       ? ReadWholeFile(run.server->File("handshakes"))
                                       : "";
    const std::string both =
        "POST /api/v1/agent/sync HTTP/1.1\nPOST /api/v1/agent/renew HTTP/1.1\n";
    switch (c.peer) {
      case Peer::kRequestsOverMutualTls:
        EXPECT_EQ(requests, both);
        EXPECT_EQ(handshakes, "client-certificate\nclient-certificate\n");
        break;
      case Peer::kAnonymousRequests:
        EXPECT_EQ(requests, both);
        EXPECT_EQ(handshakes, "anonymous\nanonymous\n");
        break;
      case Peer::kNothing:
        EXPECT_EQ(requests, "");
        EXPECT_EQ(Count(handshakes, "client-certificate"), 0) << handshakes;
        break;
    }
  }
}

}  // namespace
}  // namespace quenlow
