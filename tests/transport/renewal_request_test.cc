// The renewal request made before any traffic: what it holds, that it is
// signed under the renew domain, that it is made once and kept, and that a
// failed commit leaves nothing behind.

#include <gtest/gtest.h>

#include <filesystem>

#include "state/sample_state.h"
#include "state/state_store.h"
#include "state/state_test_util.h"
#include "support/fault_injecting_files.h"
#include "support/test_support.h"
#include "transport/renewal.h"
#include "transport/renewal_messages.h"
#include "trust/canonical_json.h"
#include "trust/keys.h"
#include "trust/signing.h"

namespace quenlow {
namespace {

using testing::FaultInjectingFiles;
using testing::FileOp;
using testing::TempDir;

class RenewalRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::create_directory(Dir()));
    StateStore enrolled =
        testing::EnrollmentStore(DefaultProtectedFiles(), Dir(), testing::EnrolledState());
    ASSERT_TRUE(enrolled.commit().has_value());
  }

  std::string Dir() const { return dir_.Join("state"); }
  StateStore Open() {
    auto store = StateStore::open(files_, Dir(), true);
    EXPECT_TRUE(store.has_value()) << store.error();
    return std::move(store).value();
  }
  AgentState OnDisk() {
    auto store = StateStore::open(DefaultProtectedFiles(), Dir(), false);
    EXPECT_TRUE(store.has_value()) << store.error();
    return store->state();
  }

  TempDir dir_;
  FaultInjectingFiles files_{DefaultProtectedFiles()};
};

bool IsLowerHex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST_F(RenewalRequestTest, MakesOneSignedRequestAndStoresItInOneCommit) {
  StateStore store = Open();
  const AgentState before = store.state();
  ASSERT_TRUE(PrepareRenewalRequest(store).has_value());

  const AgentState& state = store.state();
  EXPECT_EQ(state.generation, before.generation + 1);
  ASSERT_TRUE(state.pending_renewal.has_value());
  const PendingRenewal& pending = *state.pending_renewal;
  const RenewalBody& body = pending.request.body;
  auto agent_key = AgentSigningKey::FromSeedHex(before.agent_signing_key_hex.view());
  ASSERT_TRUE(agent_key.has_value());
  EXPECT_EQ(body.protocol_version, 1);
  EXPECT_EQ(body.asset_id, "asset-1");
  EXPECT_EQ(body.tenant_id, "tenant-1");
  EXPECT_EQ(body.agent_public_key_hex, agent_key->PublicKeyHex());
  EXPECT_TRUE(body.mtls_csr_pem.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_EQ(body.request_id.size(), 32u);
  EXPECT_TRUE(IsLowerHex(body.request_id)) << body.request_id;
  EXPECT_TRUE(pending.client_private_key_pem.view().starts_with("-----BEGIN PRIVATE KEY-----\n"));
  // The identity in use is untouched until a certificate is installed.
  EXPECT_EQ(state.client_private_key_pem, before.client_private_key_pem);
  EXPECT_EQ(state.client_certificate_chain_pem, before.client_certificate_chain_pem);

  auto canonical = CanonicalJson::SignedBody(ToJsonValue(body));
  ASSERT_TRUE(canonical.has_value());
  auto signature = ParseSignatureHex(pending.request.agent_signature_hex);
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(VerifyStrict(SigningDomain::kAgentRenew, canonical->view(), *signature,
                           agent_key->public_key()));
  EXPECT_FALSE(VerifyStrict(SigningDomain::kAgentSync, canonical->view(), *signature,
                            agent_key->public_key()));

  // The wire form is the stored layout, in declared member order.
  const std::string wire = RenewalRequestJson(pending.request);
  EXPECT_TRUE(
      wire.starts_with("{\"body\":{\"protocol_version\":1,\"asset_id\":\"asset-1\","
                       "\"tenant_id\":\"tenant-1\",\"agent_public_key_hex\":\""))
      << wire;
  EXPECT_TRUE(wire.ends_with("\"request_id\":\"" + body.request_id +
                             "\"},\"agent_signature_hex\":\"" +
                             pending.request.agent_signature_hex + "\"}"))
      << wire;

  EXPECT_EQ(OnDisk(), state);

  // A stored request is kept as it is: no new key, no new commit.
  const AgentState stored = state;
  ASSERT_TRUE(PrepareRenewalRequest(store).has_value());
  EXPECT_EQ(store.state(), stored);
}

TEST_F(RenewalRequestTest, EveryRequestHasItsOwnKeyAndIdentifier) {
  StateStore store = Open();
  ASSERT_TRUE(PrepareRenewalRequest(store).has_value());
  const PendingRenewal first = *store.state().pending_renewal;
  ASSERT_TRUE(store
                  .transact([](AgentState& state) {
                    state.pending_renewal.reset();
                    return Ok();
                  })
                  .has_value());
  ASSERT_TRUE(PrepareRenewalRequest(store).has_value());
  const PendingRenewal& second = *store.state().pending_renewal;
  EXPECT_NE(second.request.body.request_id, first.request.body.request_id);
  EXPECT_NE(second.request.body.mtls_csr_pem, first.request.body.mtls_csr_pem);
  EXPECT_NE(second.client_private_key_pem, first.client_private_key_pem);
}

TEST_F(RenewalRequestTest, AFailedCommitStoresNothingAndClosesTheStore) {
  StateStore store = Open();
  const AgentState before = store.state();
  files_.SetPlan({.op = FileOp::kRename});
  Status prepared = PrepareRenewalRequest(store);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_TRUE(prepared.error().starts_with("cannot store the renewal request: "))
      << prepared.error();
  EXPECT_EQ(store.state(), before);
  EXPECT_TRUE(store.fail_closed());
  EXPECT_EQ(OnDisk(), before);

  files_.ClearPlan();
  prepared = PrepareRenewalRequest(store);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error(),
            "cannot store the renewal request: state writer is fail-closed after an earlier "
            "commit failure");
  EXPECT_FALSE(store.state().pending_renewal.has_value());
}

TEST_F(RenewalRequestTest, AnUndecodableSigningKeyEndsTheAttemptWithItsText) {
  StateStore store = Open();
  ASSERT_TRUE(store
                  .transact([](AgentState& state) {
                    state.agent_signing_key_hex = SecretString(std::string(63, '1'));
                    return Ok();
                  })
                  .has_value());
  Status prepared = PrepareRenewalRequest(store);
  ASSERT_FALSE(prepared.has_value());
  EXPECT_EQ(prepared.error(), "expected 64 hexadecimal characters");
  EXPECT_FALSE(store.state().pending_renewal.has_value());
}

}  // namespace
}  // namespace quenlow
