#include "transport/https_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "server_process.h"
#include "support/test_support.h"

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
    ::setenv("NO_PROXY", "127.0.0.0/8,localhost", 1);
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
  ::setenv("SSL_CERT_FILE", server->File("ca.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", server->dir().c_str(), 1);
  auto client = HttpsClient::Build(std::nullopt, std::nullopt);
  ASSERT_TRUE(client.has_value()) << client.error();
  auto reply = (*client)->PostJson(Endpoint(), "{}");
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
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
  HttpsClientLimits short_limits{std::chrono::milliseconds(300), std::chrono::milliseconds(800)};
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
  ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(proxy_port)).c_str(), 1);
  ::setenv("NO_PROXY", "", 1);
  auto reply = Post(*Client(*server));
  ::unsetenv("HTTPS_PROXY");
  ::setenv("NO_PROXY", "127.0.0.0/8,localhost", 1);
  ASSERT_TRUE(reply.has_value()) << reply.error();
  EXPECT_EQ(ReadWholeFile(proxy->File("proxied")),
            "127.0.0.1:" + std::to_string(server_port) + "\n");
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
  testing::TempDir dir;
  // A self-signed certificate and two unrelated keys, made with the openssl tool.
  std::string script = "cd " + dir.path().string() +
                       " && openssl ecparam -name prime256v1 -genkey -noout -out k1.pem 2>/dev/null"
                       " && openssl pkcs8 -topk8 -nocrypt -in k1.pem -out key.pem"
                       " && openssl ecparam -name prime256v1 -genkey -noout -out k2.pem 2>/dev/null"
                       " && openssl pkcs8 -topk8 -nocrypt -in k2.pem -out other.pem"
                       " && openssl req -new -x509 -key key.pem -subj /CN=x -days 1 -out cert.pem";
  ASSERT_EQ(testing::RunProgram("sh", {"-c", script}).exit_status, 0);
  std::string cert = ReadWholeFile(dir.path() / "cert.pem");
  std::string key = ReadWholeFile(dir.path() / "key.pem");
  std::string other = ReadWholeFile(dir.path() / "other.pem");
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
    EXPECT_EQ(client.error(), "cannot construct HTTPS client: no certificate in the CA PEM");
  }
  auto garbled_ca = HttpsClient::Build(garbled, std::nullopt);
  ASSERT_FALSE(garbled_ca.has_value());
  EXPECT_TRUE(garbled_ca.error().starts_with("cannot construct HTTPS client: malformed CA PEM: "))
      << garbled_ca.error();
  EXPECT_TRUE(HttpsClient::Build(cert, std::nullopt).has_value());
}

}  // namespace
}  // namespace quenlow
