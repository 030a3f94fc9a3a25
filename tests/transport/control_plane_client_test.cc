#include "transport/control_plane_client.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace quenlow {
namespace {

// A self-signed P-256 certificate and its key, made with the openssl tool.
struct Identity {
  std::string certificate;
  std::string key;
};

Identity MakeIdentity(const testing::TempDir& dir) {
  std::string script = "cd " + dir.path().string() +
                       " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes"
                       " -keyout key.pem -out cert.pem -subj /CN=a -days 1 2>/dev/null";
  EXPECT_EQ(testing::RunProgram("sh", {"-c", script}).exit_status, 0);
  return {testing::ReadWholeFile(dir.path() / "cert.pem"),
          testing::ReadWholeFile(dir.path() / "key.pem")};
}

AgentState StateWith(const Identity& identity) {
  AgentState state;
  state.server_url = "https://cp.example:443";
  state.custom_ca_pem = identity.certificate;
  state.agent_signing_key_hex = SecretString(std::string(64, '0'));
  state.client_certificate_chain_pem = "\n" + identity.certificate + "\n\n";
  state.client_private_key_pem = SecretString("  " + identity.key);
  return state;
}

TEST(ControlPlaneClientTest, BuildsEndpointsClientAndKeyFromState) {
  testing::TempDir dir;
  Identity identity = MakeIdentity(dir);
  auto client = ControlPlaneClient::FromState(StateWith(identity));
  ASSERT_TRUE(client.has_value()) << client.error();
  EXPECT_EQ(client->sync_endpoint().Href(), "https://cp.example/api/v1/agent/sync");
  EXPECT_EQ(client->confirmation_endpoint().Href(),
            "https://cp.example/api/v1/agent/enroll/confirm");
  EXPECT_EQ(client->renewal_endpoint().Href(), "https://cp.example/api/v1/agent/renew");
  // The public key of the all-zero seed.
  EXPECT_EQ(client->signing_key().PublicKeyHex(),
            "3b6a27bcceb6a42d62a3a8d02a6f0d73653215771de243a63ac048a18b59da29");
}

TEST(ControlPlaneClientTest, EachPartOfTheStateIsChecked) {
  testing::TempDir dir;
  Identity identity = MakeIdentity(dir);
  struct Case {
    std::string name;
    void (*change)(AgentState&);
    std::string error;
  } cases[] = {
      {"url", [](AgentState& s) { s.server_url = "https://cp.example/x"; },
       "control-plane URL cannot contain a path"},
      {"ca", [](AgentState& s) { s.custom_ca_pem = "nothing"; },
       "cannot construct HTTPS client: no certificate in the CA PEM"},
      {"identity", [](AgentState& s) { s.client_private_key_pem = SecretString(""); },
       "mTLS identity is invalid: no private key in the identity PEM"},
      {"key", [](AgentState& s) { s.agent_signing_key_hex = SecretString("abc"); },
       "expected 64 hexadecimal characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentState state = StateWith(identity);
    c.change(state);
    auto client = ControlPlaneClient::FromState(state);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error(), c.error);
  }
}

}  // namespace
}  // namespace quenlow
