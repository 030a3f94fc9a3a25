#include "transport/https_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "server_process.h"
#include "support/environment.h"
#include "support/test_identity.h"
#include "support/test_support.h"
#include "transport/post_json.h"
#include "transport/proxy_settings.h"

namespace quenlow {
namespace {

using nlohmann::json;
using testing::ReadWholeFile;
using testing::ServerProcess;

const std::string kHostileServer =
    std::string(QUENLOW_SOURCE_DIR) + "/tests/transport/hostile_server.py";

// Loopback traffic never goes through a proxy, whatever the environment.
class HttpsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::SystemPythonHasCryptography()) {
      GTEST_SKIP() << "/usr/bin/python3 with python3-cryptography is not available";
    }
    testing::SetEnv("NO_PROXY", "127.0.0.0/8,localhost");
  }

  // Starts the hostile server; fails the test when it does not come up.
  std::unique_ptr<ServerProcess> Start(std::vector<std::string> args) {
    auto server = std::make_unique<ServerProcess>(kHostileServer, std::move(args));
    auto ready = server->WaitReady();
    if (!ready) {
      ADD_FAILURE() << "hostile server did not start";
      return nullptr;
    }
    port_ = (*ready)["port"].get<int>();
    return server;
  }

  Url Endpoint(const std::string& host = "127.0.0.1") {
    auto url = ParseUrl("https://" + host + ":" + std::to_string(port_) + "/api/v1/agent/enroll");
    EXPECT_TRUE(url.has_value());
    return *url;
  }

  static std::unique_ptr<HttpsClient> Client(const ServerProcess& server,
                                             std::optional<SecretString> identity = std::nullopt,
                                             HttpsClientLimits limits = {}) {
    std::string ca = ReadWholeFile(server.File("ca.pem"));
    auto client = HttpsClient::Build(ca, std::move(identity), limits);
    EXPECT_TRUE(client.has_value()) << client.error();
    return client.has_value() ? std::move(client).value() : nullptr;
  }

  Result<std::string> Post(HttpsClient& client) { return client.PostJson(Endpoint(), "{}"); }

  // The lines the server has appended to `name` once there are `count` of
  // them (waiting up to 10 s: the server writes after the client returns).
  static std::vector<std::string> WaitForLines(const ServerProcess& server, const std::string& name,
                                               std::size_t count) {
    std::vector<std::string> lines;
    for (int i = 0; i < 400; ++i) {
      lines.clear();
      if (std::filesystem::exists(server.File(name))) {
        std::istringstream in(ReadWholeFile(server.File(name)));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
      }
      if (lines.size() >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return lines;
  }

  // Runs the probe (one request in a fresh process) with extra environment
  // variables; returns its JSON line.
  static json Probe(const std::string& url, const ServerProcess& server,
                    const std::vector<std::pair<std::string, std::string>>& environment) {
    for (const auto& [name, value] : environment) testing::SetEnv(name.c_str(), value.c_str());
    auto run = testing::RunProgram(QUENLOW_HTTPS_PROBE, {url, server.File("ca.pem")});
    for (const auto& [name, value] : environment) testing::UnsetEnv(name.c_str());
    EXPECT_EQ(run.exit_status, 0) << run.err;
    return run.exit_status == 0 ? json::parse(run.out) : json::object();
  }

  int port_ = 0;
};

TEST_F(HttpsClientTest, SendsFixedHeadersAndTheBody) {
  auto server = Start({"--mode", "echo"});
  ASSERT_TRUE(server);
  auto client = Client(*server);
  auto reply = client->PostJson(Endpoint(), R"({"a":"\u00e9"})");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  json echo = json::parse(*reply);
  EXPECT_EQ(echo["request_line"], "POST /api/v1/agent/enroll HTTP/1.1");
  EXPECT_EQ(echo["headers"]["user-agent"], "quenlow-agent/0.1.0");
  EXPECT_EQ(echo["headers"]["accept"], "*/*");
  EXPECT_EQ(echo["headers"]["content-type"], "application/json");
  EXPECT_EQ(echo["body"], R"({"a":"\u00e9"})");
  EXPECT_FALSE(echo["client_certificate"].get<bool>());
}

TEST_F(HttpsClientTest, RefusedStatusGivesCodeAndReasonPhrase) {
  struct Case {
    int status;
    std::string error;
  } cases[] = {
      {403, "control plane returned HTTP 403 Forbidden"},
      {500, "control plane returned HTTP 500 Internal Server Error"},
      {302, "control plane returned HTTP 302 Found"},
      {404, "control plane returned HTTP 404 Not Found"},
      {599, "control plane returned HTTP 599 <unknown status code>"},
  };
  for (const Case& c : cases) {
    auto server = Start({"--mode", "status", "--value", std::to_string(c.status)});
    ASSERT_TRUE(server);
    auto reply = Post(*Client(*server));
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error(), c.error);
  }
}

TEST_F(HttpsClientTest, BodyLimitHoldsWithAndWithoutDeclaredLength) {
  for (std::string mode : {"body", "chunked", "close"}) {
    for (std::size_t size : {kResponseSizeLimit, kResponseSizeLimit + 1}) {
      SCOPED_TRACE(mode + " " + std::to_string(size));
      auto server = Start({"--mode", mode, "--value", std::to_string(size)});
      ASSERT_TRUE(server);
      auto reply = Post(*Client(*server));
      if (size == kResponseSizeLimit) {
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(reply->size(), kResponseSizeLimit);
      } else {
        ASSERT_FALSE(reply.has_value());
        EXPECT_EQ(reply.error(), "control-plane response exceeds the size limit");
      }
    }
  }
}

TEST_F(HttpsClientTest, OversizedDeclaredLengthIsRefusedBeforeReading) {
  // The server declares 2 MiB and sends nothing: only a refusal based on the
  // declaration returns before the (long) time limit.
  auto server = Start({"--mode", "declare", "--value", "2097152"});
  ASSERT_TRUE(server);
  auto reply = Post(*Client(*server));
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "control-plane response exceeds the size limit");
}

TEST_F(HttpsClientTest, EmptyAndCutBodies) {
  auto empty = Start({"--mode", "body", "--value", "0"});
  ASSERT_TRUE(empty);
  auto reply = Post(*Client(*empty));
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(*reply, "");

  auto cut = Start({"--mode", "cut", "--value", "100"});
  ASSERT_TRUE(cut);
  reply = Post(*Client(*cut));
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().starts_with("cannot read control-plane response: ")) << reply.error();
}

TEST_F(HttpsClientTest, UnknownCertificateAuthorityIsRefused) {
  auto server = Start({"--mode", "echo"});
  ASSERT_TRUE(server);
  // The built-in public roots do not know the test CA; neither does a
  // system CA file named by the environment, which must not be consulted.
  testing::SetEnv("SSL_CERT_FILE", server->File("ca.pem").c_str());
  testing::SetEnv("SSL_CERT_DIR", server->dir().c_str());
  auto client = HttpsClient::Build(std::nullopt, std::nullopt);
  ASSERT_TRUE(client.has_value()) << client.error();
  auto reply = (*client)->PostJson(Endpoint(), "{}");
  testing::UnsetEnv("SSL_CERT_FILE");
  testing::UnsetEnv("SSL_CERT_DIR");
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().starts_with("outbound HTTPS request failed: ")) << reply.error();
  EXPECT_NE(reply.error().find("certificate"), std::string::npos) << reply.error();

  // A private CA that did not issue the server's certificate.
  auto other = Start({"--mode", "echo"});
  ASSERT_TRUE(other);
  auto wrong_ca = HttpsClient::Build(ReadWholeFile(server->File("ca.pem")), std::nullopt);
  ASSERT_TRUE(wrong_ca.has_value());
  reply = (*wrong_ca)->PostJson(Endpoint(), "{}");
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().starts_with("outbound HTTPS request failed: ")) << reply.error();
}

// Operators may pin the control plane: any certificate of the CA file is a
// trust anchor, the server's own included (partial chains are accepted).
TEST_F(HttpsClientTest, CaFileMayHoldTheServerCertificateItself) {
  auto server = Start({"--mode", "echo"});
  ASSERT_TRUE(server);
  auto client = HttpsClient::Build(ReadWholeFile(server->File("server.pem")), std::nullopt);
  ASSERT_TRUE(client.has_value()) << client.error();
  auto reply = (*client)->PostJson(Endpoint(), "{}");
  EXPECT_TRUE(reply.has_value()) << reply.error();
}

TEST_F(HttpsClientTest, WrongHostNameIsRefused) {
  auto server = Start({"--mode", "echo", "--server-host", "other.example"});
  ASSERT_TRUE(server);
  auto reply = Post(*Client(*server));
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().starts_with("outbound HTTPS request failed: ")) << reply.error();
}

TEST_F(HttpsClientTest, ClientCertificateIsPresentedWhenGiven) {
  auto server = Start({"--mode", "echo", "--require-client-cert"});
  ASSERT_TRUE(server);
  auto without = Post(*Client(*server));
  ASSERT_FALSE(without.has_value());
  EXPECT_TRUE(without.error().starts_with("outbound HTTPS request failed: ")) << without.error();

  auto client = Client(*server, SecretString(ReadWholeFile(server->File("client-identity.pem"))));
  auto with = Post(*client);
  ASSERT_TRUE(with.has_value()) << with.error();
  EXPECT_TRUE(json::parse(*with)["client_certificate"].get<bool>());
}

TEST_F(HttpsClientTest, TimeLimitsHold) {
  HttpsClientLimits short_limits;
  short_limits.connect = std::chrono::milliseconds(300);
  short_limits.whole_request = std::chrono::milliseconds(800);
  for (std::string mode : {"stall-handshake", "stall-response", "declare"}) {
    SCOPED_TRACE(mode);
    auto server = Start({"--mode", mode, "--value", "10"});
    ASSERT_TRUE(server);
    auto reply = Post(*Client(*server, std::nullopt, short_limits));
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().starts_with("outbound HTTPS request failed: ")) << reply.error();
    EXPECT_TRUE(reply.error().find("timed out") != std::string::npos ||
                reply.error().find("timeout") != std::string::npos)
        << reply.error();
  }
}

TEST_F(HttpsClientTest, ProxyFromEnvironmentIsUsed) {
  auto server = Start({"--mode", "echo"});
  ASSERT_TRUE(server);
  int server_port = port_;
  auto proxy = Start({"--mode", "proxy"});
  ASSERT_TRUE(proxy);
  int proxy_port = port_;
  port_ = server_port;
  testing::SetEnv("HTTPS_PROXY", "http://127.0.0.1:" + std::to_string(proxy_port));
  testing::SetEnv("NO_PROXY", "");
  auto reply = Post(*Client(*server));
  testing::UnsetEnv("HTTPS_PROXY");
  testing::SetEnv("NO_PROXY", "127.0.0.0/8,localhost");
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(ReadWholeFile(proxy->File("proxied")),
            "127.0.0.1:" + std::to_string(server_port) + "\n");
}

// A connection that fails says which peer it was meant for, so that an
// operator knows whether to look at the proxy or at the control plane.
TEST_F(HttpsClientTest, AFailedConnectionNamesItsPeer) {
  int closed[2] = {0, 0};
  for (int& port : closed) {
    auto gone = Start({"--mode", "echo"});  // stopped again: nothing listens there
    ASSERT_TRUE(gone);
    port = port_;
  }
  const std::string proxy_port = std::to_string(closed[1]);
  struct Case {
    std::string proxy;
    std::string no_proxy;
    std::string peer;
  } cases[] = {
      {"", "", "the control plane"},
      {"http://127.0.0.1:" + proxy_port, "", "the proxy"},
      {"socks5://localhost:" + proxy_port, "", "the proxy"},
      {"127.0.0.1:" + proxy_port, "127.0.0.0/8", "the control plane"},
  };
  port_ = closed[0];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    testing::SetEnv("HTTPS_PROXY", c.proxy.c_str());
    testing::SetEnv("NO_PROXY", c.no_proxy.c_str());
    auto client = HttpsClient::Build(std::nullopt, std::nullopt);
    testing::UnsetEnv("HTTPS_PROXY");
    testing::SetEnv("NO_PROXY", "127.0.0.0/8,localhost");
    ASSERT_TRUE(client.has_value()) << client.error();
    auto reply = Post(**client);
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().starts_with("outbound HTTPS request failed: connecting to " + c.peer +
                                          ": Failed to connect to "))
        << reply.error();
  }
}

// The run loop's second stop request: asked before the request (nothing is
// sent then) and while it waits for an answer.
TEST_F(HttpsClientTest, AnAbandonedRequestEndsAtOnce) {
  auto server = Start({"--mode", "stall-response"});
  ASSERT_TRUE(server);
  std::optional<std::chrono::steady_clock::time_point> abandon_at =
      std::chrono::steady_clock::now();
  HttpsClientLimits limits;
  limits.abandon = [&abandon_at] {
    return abandon_at && std::chrono::steady_clock::now() >= *abandon_at;
  };
  auto client = Client(*server, std::nullopt, limits);
  auto refused = Post(*client);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), kAbandonedMessage);

  const auto started = std::chrono::steady_clock::now();
  abandon_at = started + std::chrono::seconds(1);
  auto abandoned = Post(*client);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(abandoned.has_value());
  EXPECT_EQ(abandoned.error(), kAbandonedMessage);
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(5));  // the server would stall for 60
  EXPECT_EQ(WaitForLines(*server, "handshakes", 1), std::vector<std::string>{"anonymous"});
}

// The host is checked while the chain is verified, inside the handshake: a
// server whose (trusted) certificate names another host never sees the
// client certificate, which carries the asset identifier.
TEST_F(HttpsClientTest, ClientCertificateIsWithheldFromAServerOfAnotherName) {
  struct Case {
    std::string certificate_host;
    std::string url_host;
    bool accepted;
  } cases[] = {
      {"localhost", "localhost", true},      {"127.0.0.1", "127.0.0.1", true},
      {"other.example", "127.0.0.1", false}, {"other.example", "localhost", false},
      {"127.0.0.2", "127.0.0.1", false},     {"127.0.0.1", "localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate_host + " for " + c.url_host);
    auto server = Start({"--mode", "echo", "--server-host", c.certificate_host});
    ASSERT_TRUE(server);
    auto client = Client(*server, SecretString(ReadWholeFile(server->File("client-identity.pem"))));
    auto reply = client->PostJson(Endpoint(c.url_host), "{}");
    EXPECT_EQ(reply.has_value(), c.accepted) << (reply.has_value() ? *reply : reply.error());
    if (!reply.has_value()) {
      EXPECT_TRUE(reply.error().starts_with("outbound HTTPS request failed: ")) << reply.error();
    }
    EXPECT_EQ(WaitForLines(*server, "handshakes", 1),
              std::vector<std::string>{c.accepted ? "client-certificate" : "failed"});
  }
}

// A certificate without a subject alternative name names no host, whatever
// its common name says.
TEST_F(HttpsClientTest, HostIsNeverTakenFromTheCommonName) {
  for (std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto server = Start({"--mode", "echo", "--server-host", host, "--server-cert", "cn-only"});
    ASSERT_TRUE(server);
    auto client = Client(*server, SecretString(ReadWholeFile(server->File("client-identity.pem"))));
    auto reply = client->PostJson(Endpoint(host), "{}");
    ASSERT_FALSE(reply.has_value()) << *reply;
    EXPECT_TRUE(reply.error().starts_with("outbound HTTPS request failed: ")) << reply.error();
    EXPECT_EQ(WaitForLines(*server, "handshakes", 1), std::vector<std::string>{"failed"});
  }
}

// SSLKEYLOGFILE is a debugging variable often set machine-wide; the agent
// never writes its session secrets anywhere.
TEST_F(HttpsClientTest, NoKeyLogWhateverTheEnvironmentSays) {
  auto server = Start({"--mode", "echo"});
  ASSERT_TRUE(server);
  testing::TempDir dir;
  std::string key_log = dir.Join("keys.log");
  json probe = Probe(Endpoint().Href(), *server, {{"SSLKEYLOGFILE", key_log}});
  EXPECT_TRUE(probe["ok"].get<bool>()) << probe;
  std::string logged = std::filesystem::exists(key_log) ? ReadWholeFile(key_log) : "";
  EXPECT_EQ(logged, "");
}

// A hostile OpenSSL configuration (security level 0, every cipher, a
// provider module) changes nothing: the agent reads no configuration file,
// and its own floor holds on every context.
TEST_F(HttpsClientTest, OpenSslConfigurationFromTheEnvironmentIsIgnored) {
  testing::TempDir dir;
  std::string config = dir.WriteFile("openssl.cnf", R"(openssl_conf = openssl_init
[openssl_init]
providers = provider_sect
ssl_conf = ssl_sect
[provider_sect]
default = default_sect
legacy = legacy_sect
[default_sect]
activate = 1
[legacy_sect]
activate = 1
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
CipherString = ALL:@SECLEVEL=0
MinProtocol = TLSv1
)");
  struct Case {
    std::vector<std::string> server;
    bool accepted;
  } cases[] = {
      {{"--server-cert", "ecdsa"}, true},
      {{"--server-cert", "rsa1024"}, false},
      {{"--server-cert", "sha1"}, false},
      {{"--server-cert", "rsa2048", "--ciphers", "AES128-GCM-SHA256"}, false},
      {{"--server-cert", "ecdsa", "--ciphers", "ECDHE-ECDSA-AES128-SHA256"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--mode", "echo"};
    args.insert(args.end(), c.server.begin(), c.server.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    auto server = Start(args);
    ASSERT_TRUE(server);
    json probe = Probe(Endpoint().Href(), *server, {{"OPENSSL_CONF", config}});
    EXPECT_EQ(probe["ok"].get<bool>(), c.accepted) << probe;
    EXPECT_FALSE(probe["legacy_provider"].get<bool>());
  }
}

// The floor without any configuration: TLS 1.2 only with ECDHE and an AEAD
// cipher; keys and signatures of at least 112 bits of security.
TEST_F(HttpsClientTest, TlsFloorHolds) {
  struct Case {
    std::vector<std::string> server;
    bool accepted;
  } cases[] = {
      {{"--server-cert", "ecdsa", "--ciphers", "ECDHE-ECDSA-AES128-GCM-SHA256"}, true},
      {{"--server-cert", "ecdsa", "--ciphers", "ECDHE-ECDSA-AES256-GCM-SHA384"}, true},
      {{"--server-cert", "ecdsa", "--ciphers", "ECDHE-ECDSA-CHACHA20-POLY1305"}, true},
      {{"--server-cert", "rsa2048", "--ciphers", "ECDHE-RSA-AES128-GCM-SHA256"}, true},
      {{"--server-cert", "rsa2048"}, true},
      {{"--server-cert", "ecdsa", "--ciphers", "ECDHE-ECDSA-AES128-SHA256"}, false},
      {{"--server-cert", "ecdsa", "--ciphers", "ECDHE-ECDSA-AES256-SHA"}, false},
      {{"--server-cert", "rsa2048", "--ciphers", "AES128-GCM-SHA256"}, false},
      {{"--server-cert", "rsa2048", "--ciphers", "AES256-SHA256"}, false},
      {{"--server-cert", "rsa1024"}, false},
      {{"--server-cert", "sha1"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--mode", "echo"};
    args.insert(args.end(), c.server.begin(), c.server.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    auto server = Start(args);
    ASSERT_TRUE(server);
    auto reply = Post(*Client(*server));
    EXPECT_EQ(reply.has_value(), c.accepted) << (reply.has_value() ? *reply : reply.error());
  }
}

// Only the chunked transfer coding is accepted: the server gets no access to
// decompressors the agent never asked for.
TEST_F(HttpsClientTest, TransferCodingsOtherThanChunkedAreRefused) {
  struct Case {
    std::string codings;
    bool accepted;
  } cases[] = {
      {"chunked", true},
      {"gzip, chunked", false},
      {"deflate, chunked", false},
      {"gzip, gzip, deflate, chunked", false},
      {"gzip", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codings);
    auto server = Start({"--mode", "coding", "--text", c.codings});
    ASSERT_TRUE(server);
    auto reply = Post(*Client(*server));
    if (c.accepted) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(*reply, R"({"ok":true})");
    } else {
      ASSERT_FALSE(reply.has_value()) << *reply;
      EXPECT_EQ(reply.error(),
                "cannot read control-plane response: unsupported transfer coding: " + c.codings);
    }
  }
}

// A response whose length two readers could read differently is refused
// before its body is used.
TEST_F(HttpsClientTest, AmbiguousFramingIsRefused) {
  const std::string ambiguous = "cannot read control-plane response: ambiguous message framing: ";
  struct Case {
    std::string framing;
    std::string error;  // empty: accepted
  } cases[] = {
      {"one-length", ""},
      {"same-lengths", ""},
      {"same-length-list", ""},
      {"chunked-capitals", ""},
      {"interim-then-one-length", ""},
      {"two-lengths", ambiguous + "conflicting Content-Length values"},
      {"length-list-differs", ambiguous + "conflicting Content-Length values"},
      {"signed-length", ambiguous + "invalid Content-Length"},
      {"length-and-chunked", ambiguous + "both Content-Length and Transfer-Encoding"},
      {"chunked-and-length", ambiguous + "both Content-Length and Transfer-Encoding"},
      {"chunked-twice",
       "cannot read control-plane response: unsupported transfer coding: chunked, chunked"},
      {"empty-coding", "cannot read control-plane response: unsupported transfer coding: "},
      {"space-before-colon", ambiguous + "white space before the colon of Content-Length"},
      {"folded-length", ambiguous + "folded Content-Length"},
      {"folded-coding", ambiguous + "folded Transfer-Encoding"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.framing);
    auto server = Start({"--mode", "framing", "--text", c.framing});
    ASSERT_TRUE(server);
    auto reply = Post(*Client(*server));
    if (c.error.empty()) {
      ASSERT_TRUE(reply.has_value()) << reply.error();
      EXPECT_EQ(*reply, R"({"ok":true})");
    } else {
      ASSERT_FALSE(reply.has_value()) << *reply;
      EXPECT_EQ(reply.error(), c.error);
    }
  }
}

// True on Windows when two of the names are one variable there (environment
// names ignore case); false elsewhere.
bool NamesDifferOnlyInCase(const std::vector<std::pair<std::string, std::string>>& environment) {
#if defined(_WIN32)
  std::set<std::string> folded;
  for (const auto& [name, value] : environment) {
    std::string upper = name;
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (!folded.insert(upper).second) return true;
  }
#else
  (void)environment;
#endif
  return false;
}

// Proxy variables, in libcurl's order: the lower-case name before the upper-
// case one, the HTTPS proxy before the proxy for all schemes; NO_PROXY wins.
TEST_F(HttpsClientTest, ProxyVariablesAreHonouredInOrder) {
  auto server = Start({"--mode", "echo"});
  ASSERT_TRUE(server);
  int server_port = port_;
  auto proxy = Start({"--mode", "proxy"});
  ASSERT_TRUE(proxy);
  std::string used = "http://127.0.0.1:" + std::to_string(port_);
  std::string unused = "http://127.0.0.1:1";
  port_ = server_port;
  struct Case {
    std::vector<std::pair<std::string, std::string>> environment;
    bool proxied;
  } cases[] = {
      {{{"HTTPS_PROXY", used}}, true},
      {{{"https_proxy", used}, {"HTTPS_PROXY", unused}}, true},
      {{{"ALL_PROXY", used}}, true},
      {{{"all_proxy", used}, {"ALL_PROXY", unused}}, true},
      {{{"HTTPS_PROXY", used}, {"ALL_PROXY", unused}}, true},
      {{{"HTTPS_PROXY", ""}, {"ALL_PROXY", used}}, true},
      {{{"HTTPS_PROXY", unused}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"HTTPS_PROXY", unused}, {"no_proxy", "127.0.0.1"}}, false},
      {{{"HTTP_PROXY", unused}, {"http_proxy", unused}}, false},
  };
  std::size_t proxied = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.environment));
    if (NamesDifferOnlyInCase(c.environment)) {
      // Windows has one variable for both spellings: the order between them
      // cannot be set up there.
      std::cout << "skipped on Windows (environment names ignore case): "
                << ::testing::PrintToString(c.environment) << "\n";
      continue;
    }
    testing::UnsetEnv("NO_PROXY");
    for (const auto& [name, value] : c.environment) testing::SetEnv(name.c_str(), value.c_str());
    auto reply = Post(*Client(*server));
    for (const auto& [name, value] : c.environment) testing::UnsetEnv(name.c_str());
    testing::SetEnv("NO_PROXY", "127.0.0.0/8,localhost");
    EXPECT_TRUE(reply.has_value()) << reply.error();
    if (c.proxied) ++proxied;
    EXPECT_EQ(WaitForLines(*proxy, "proxied", proxied).size(), proxied);
  }
}

// Proxy credentials are sent to the proxy and never appear in an error text.
TEST_F(HttpsClientTest, ProxyCredentialsStayOutOfErrorTexts) {
  auto server = Start({"--mode", "echo"});
  ASSERT_TRUE(server);
  int server_port = port_;
  auto proxy = Start({"--mode", "proxy"});
  ASSERT_TRUE(proxy);
  int proxy_port = port_;
  port_ = server_port;
  testing::UnsetEnv("NO_PROXY");

  // Percent-encoded credentials reach the proxy decoded.
  testing::SetEnv("HTTPS_PROXY",
                  "http://us%20er:p%40ss%2Fw%3Ard@127.0.0.1:" + std::to_string(proxy_port));
  auto reply = Post(*Client(*server));
  EXPECT_TRUE(reply.has_value()) << reply.error();
  // base64("us er:p@ss/w:rd")
  EXPECT_EQ(WaitForLines(*proxy, "proxy-authorization", 1),
            std::vector<std::string>{"Basic dXMgZXI6cEBzcy93OnJk"});

  for (std::string value :
       {"http://user:PASSWORD@127.0.0.1:99999", "http://user:PASSWORD@127.0.0.1:1",
        "user:PASSWORD@127.0.0.1:99999", "http://user:PASS@WORD@127.0.0.1:99999",
        "http://user:PASS/WORD@127.0.0.1:99999", "socks9://user:PASSWORD@127.0.0.1:1"}) {
    SCOPED_TRACE(value);
    testing::SetEnv("HTTPS_PROXY", value.c_str());
    auto client = HttpsClient::Build(ReadWholeFile(server->File("ca.pem")), std::nullopt);
    std::string error =
        client.has_value() ? (*client)->PostJson(Endpoint(), "{}").error() : client.error();
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("PASS"), std::string::npos) << error;
    EXPECT_EQ(error.find("WORD"), std::string::npos) << error;
    EXPECT_EQ(error.find("user"), std::string::npos) << error;
  }
  testing::UnsetEnv("HTTPS_PROXY");
  testing::SetEnv("NO_PROXY", "127.0.0.0/8,localhost");
}

// Text from outside (here a proxy URL quoted by libcurl, and a member name of
// the reply quoted by the JSON reader) reaches the message escaped.
TEST_F(HttpsClientTest, OutsideTextInErrorsIsEscaped) {
  auto plain_line = [](const std::string& text) {
    for (unsigned char c : text) {
      if (c < 0x20 || c == 0x7F) return false;
    }
    return text.find("\xC2\x9B") == std::string::npos;  // CSI as a C1 control
  };
  auto server = Start({"--mode", "echo"});
  ASSERT_TRUE(server);
  testing::UnsetEnv("NO_PROXY");
  testing::SetEnv("HTTPS_PROXY", "http://127.0.0.1:99999/\x1b[31m\nQuenlow agent: forged");
  auto reply = Post(*Client(*server));
  testing::UnsetEnv("HTTPS_PROXY");
  testing::SetEnv("NO_PROXY", "127.0.0.0/8,localhost");
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(plain_line(reply.error())) << reply.error();
  EXPECT_NE(reply.error().find("\\x1b[31m\\nQuenlow agent: forged"), std::string::npos)
      << reply.error();

  auto replier = Start({"--mode", "reply", "--text",
                        "{\"\xC2\x9B"
                        "31m\":1,\"\xC2\x9B"
                        "31m\":2}"});
  ASSERT_TRUE(replier);
  auto client = Client(*replier);
  auto document = PostJsonDocument(*client, Endpoint(), "{}");
  ASSERT_FALSE(document.has_value());
  EXPECT_TRUE(document.error().starts_with("control-plane response is invalid: "))
      << document.error();
  EXPECT_TRUE(plain_line(document.error())) << document.error();
  EXPECT_NE(document.error().find("\\u009b31m"), std::string::npos) << document.error();
}

TEST(ProxySelectionTest, TakesCredentialsOutOfTheUrl) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string url;  // or the error
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::string no_proxy;
  } cases[] = {
      {{}, "", std::nullopt, std::nullopt, ""},
      {{{"HTTPS_PROXY", "http://proxy:3128"}}, "http://proxy:3128", std::nullopt, std::nullopt, ""},
      {{{"HTTPS_PROXY", "proxy:3128"}}, "http://proxy:3128", std::nullopt, std::nullopt, ""},
      {{{"HTTPS_PROXY", "HTTP://u:p@proxy:3128/"}}, "http://proxy:3128/", "u", "p", ""},
      {{{"HTTPS_PROXY", "u@proxy"}}, "http://proxy", "u", std::nullopt, ""},
      {{{"HTTPS_PROXY", "http://u:p@ss@proxy"}}, "http://proxy", "u", "p@ss", ""},
      {{{"HTTPS_PROXY", "http://%75:a%3Ab%zz%4@proxy"}}, "http://proxy", "u", "a:b%zz%4", ""},
      {{{"HTTPS_PROXY", "socks5h://u:p@proxy:1080"}}, "socks5h://proxy:1080", "u", "p", ""},
      {{{"https_proxy", "http://a"}, {"HTTPS_PROXY", "http://b"}, {"ALL_PROXY", "http://c"}},
       "http://a",
       std::nullopt,
       std::nullopt,
       ""},
      {{{"all_proxy", "http://c"}, {"NO_PROXY", "example.com"}, {"no_proxy", ".lan"}},
       "http://c",
       std::nullopt,
       std::nullopt,
       ".lan"},
      {{{"HTTPS_PROXY", "https://u:p@proxy"}},
       "unsupported proxy scheme: https",
       std::nullopt,
       std::nullopt,
       ""},
      {{{"HTTPS_PROXY", "ftp\x1b://u:p@proxy"}},
       "unsupported proxy scheme: ftp\\x1b",
       std::nullopt,
       std::nullopt,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.environment));
    auto proxy = SelectProxy([&](const char* name) -> std::optional<std::string> {
      auto found = c.environment.find(name);
      if (found == c.environment.end()) return std::nullopt;
      return found->second;
    });
    if (!proxy.has_value()) {
      EXPECT_EQ(proxy.error(), c.url);
      continue;
    }
    EXPECT_EQ(proxy->url, c.url);
    EXPECT_EQ(proxy->user ? std::optional<std::string>(proxy->user->view()) : std::nullopt, c.user);
    EXPECT_EQ(proxy->password ? std::optional<std::string>(proxy->password->view()) : std::nullopt,
              c.password);
    EXPECT_EQ(proxy->no_proxy, c.no_proxy);
  }
}

TEST(HttpsClientBuildTest, OnlyHttpsIsSpoken) {
  auto client = HttpsClient::Build(std::nullopt, std::nullopt);
  ASSERT_TRUE(client.has_value());
  auto reply = (*client)->PostJson(*ParseUrl("http://127.0.0.1:9/"), "{}");
  ASSERT_FALSE(reply.has_value());
  EXPECT_TRUE(reply.error().starts_with("outbound HTTPS request failed: ")) << reply.error();
  EXPECT_NE(reply.error().find("http"), std::string::npos) << reply.error();
}

TEST(HttpsClientBuildTest, UnusableIdentityOrCaIsRefusedAtBuild) {
  // A self-signed certificate and two unrelated keys.
  const testing::TestIdentity identity = testing::SelfSignedIdentity("x");
  const std::string cert = identity.certificate_pem;
  const std::string key = identity.key_pem;
  const std::string other = testing::P256KeyPem();
  std::string garbled = cert;
  garbled[garbled.size() / 2] = '*';

  struct Case {
    std::string identity;
    std::string error;
  } cases[] = {
      {cert + "\n" + key, ""},
      {cert, "mTLS identity is invalid: no private key in the identity PEM"},
      {key, "mTLS identity is invalid: no certificate in the identity PEM"},
      {"", "mTLS identity is invalid: no private key in the identity PEM"},
      {cert + "\n" + other,
       "mTLS identity is invalid: the certificate does not match the private key"},
      {garbled + "\n" + key, "mTLS identity is invalid: malformed PEM: "},
      {cert + "\n" + key.substr(0, key.size() / 2) + "\n-----END PRIVATE KEY-----\n",
       "mTLS identity is invalid: malformed "},
      {cert + "\n-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "mTLS identity is invalid: malformed private key: "},
      {cert + "\n" + key + key, "mTLS identity is invalid: more than one private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identity);
    auto client = HttpsClient::Build(std::nullopt, SecretString(c.identity));
    if (c.error.empty()) {
      EXPECT_TRUE(client.has_value()) << client.error();
    } else {
      ASSERT_FALSE(client.has_value());
      EXPECT_TRUE(client.error().starts_with(c.error)) << client.error();
    }
  }

  for (std::string ca : {std::string(""), key, std::string("not a certificate")}) {
    auto client = HttpsClient::Build(ca, std::nullopt);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(),
              "cannot construct HTTPS client: no certificate in the CA file (--ca-file)");
  }
  auto garbled_ca = HttpsClient::Build(garbled, std::nullopt);
  ASSERT_FALSE(garbled_ca.has_value());
  EXPECT_TRUE(garbled_ca.error().starts_with(
      "cannot construct HTTPS client: malformed PEM in the CA file (--ca-file): "))
      << garbled_ca.error();
  EXPECT_TRUE(HttpsClient::Build(cert, std::nullopt).has_value());
}

}  // namespace
}  // namespace quenlow
