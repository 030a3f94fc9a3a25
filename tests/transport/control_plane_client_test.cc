#include "transport/control_plane_client.h"

#include <gtest/gtest.h>

#include "support/test_identity.h"

namespace quenlow {
namespace {

using testing::SelfSignedIdentity;
using testing::TestIdentity;

AgentState StateWith(const TestIdentity& identity) {
  AgentState state;
  state.server_url = "https://cp.example:443";
  state.custom_ca_pem = identity.certificate_pem;
  state.agent_signing_key_hex = SecretString(std::string(64, '0'));
  state.client_certificate_chain_pem = "\n" + identity.certificate_pem + "\n\n";
  state.client_private_key_pem = SecretString("  " + identity.key_pem);
  return state;
}

TEST(ControlPlaneClientTest, BuildsEndpointsClientAndKeyFromState) {
  TestIdentity identity = SelfSignedIdentity("a");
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
  TestIdentity identity = SelfSignedIdentity("a");
  struct Case {
    std::string name;
    void (*change)(AgentState&);
    std::string error;
  } cases[] = {
      {"url", [](AgentState& s) { s.server_url = "https://cp.example/x"; },
       "control-plane URL cannot contain a path"},
      {"ca", [](AgentState& s) { s.custom_ca_pem = "nothing"; },
       "cannot construct HTTPS client: no certificate in the CA file (--ca-file)"},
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
