#include "transport/renewal.h"

#include <array>
#include <optional>
#include <string_view>

#include "transport/enrollment_messages.h"
#include "transport/mtls_key.h"
#include "transport/post_json.h"
#include "transport/renewal_messages.h"
#include "transport/tls_identity.h"
#include "trust/hex.h"
#include "trust/keys.h"
#include "trust/random.h"
#include "trust/signing.h"

namespace quenlow {
namespace {

constexpr std::size_t kRequestIdBytes = 16;
constexpr std::string_view kUnusableIdentity = "renewed mTLS identity is unusable";

Result<std::string> NewRequestId() {
  std::array<std::uint8_t, kRequestIdBytes> id;
  RETURN_IF_ERROR(FillRandom(id));
  return HexEncode(id);
}

Result<PendingRenewal> NewPendingRenewal(const AgentState& state) {
  ASSIGN_OR_RETURN(AgentSigningKey agent_key,
                   AgentSigningKey::FromSeedHex(state.agent_signing_key_hex.view()));
  ASSIGN_OR_RETURN(MtlsKey key, MtlsKey::Generate());
  ASSIGN_OR_RETURN(std::string csr, BuildCsr(key, state.asset_id));
  ASSIGN_OR_RETURN(SecretString private_key_pem, key.PrivateKeyPem());
  ASSIGN_OR_RETURN(std::string request_id, NewRequestId());

  RenewalBody body{.protocol_version = kProtocolVersion,
                   .asset_id = state.asset_id,
                   .tenant_id = state.tenant_id,
                   .agent_public_key_hex = agent_key.PublicKeyHex(),
                   .mtls_csr_pem = std::move(csr),
                   .request_id = std::move(request_id)};
  ASSIGN_OR_RETURN(std::string signature,
                   SignBodyHex(SigningDomain::kAgentRenew, ToJsonValue(body), agent_key));
  return PendingRenewal{.request = {std::move(body), std::move(signature)},
                        .client_private_key_pem = std::move(private_key_pem)};
}

std::optional<std::string_view> PrivateCa(const AgentState& state) {
  if (!state.custom_ca_pem) return std::nullopt;
  return *state.custom_ca_pem;
}

// Takes the pending request out and puts its key and the new chain in its
// place. A failure leaves the state as it was (the transaction restores it).
Status Install(AgentState& state, std::string chain_pem) {
  if (!state.pending_renewal) return Err("no pending renewal");
  PendingRenewal pending = std::move(*state.pending_renewal);
  state.pending_renewal.reset();
  // The replaced key is zeroed over its whole buffer before it is released.
  state.client_private_key_pem.Wipe();
  state.client_private_key_pem = std::move(pending.client_private_key_pem);
  state.client_certificate_chain_pem = std::move(chain_pem);
  return Ok();
}

}  // namespace

Status PrepareRenewalRequest(StateStore& store) {
  if (store.state().pending_renewal) return Ok();
  ASSIGN_OR_RETURN(PendingRenewal pending, NewPendingRenewal(store.state()));
  RETURN_IF_ERROR_WRAP(store.transact([&pending](AgentState& state) -> Status {
    state.pending_renewal = std::move(pending);
    return Ok();
  }),
                       "cannot store the renewal request");
  return Ok();
}

Status CheckRenewalReply(const RenewalResponse& reply, const AgentState& state,
                         HttpsClientLimits limits) {
  if (!state.pending_renewal) return Err("renewal request missing");
  if (reply.protocol_version != kProtocolVersion || reply.asset_id != state.asset_id) {
    return Err("control plane returned a misbound renewal");
  }
  // The new identity must work before it replaces the one in use.
  auto trial = HttpsClient::Build(PrivateCa(state),
                                  IdentityPem(reply.client_certificate_chain_pem,
                                              state.pending_renewal->client_private_key_pem.view()),
                                  limits);
  if (!trial.has_value()) return Wrap(kUnusableIdentity, trial.error_value());
  return Ok();
}

Status CheckRenewedCertificateValidity(std::string_view chain_pem, UnixMillis at) {
  ASSIGN_OR_RETURN_WRAP(X509Ptr leaf, ParseLeafCertificate(chain_pem), kUnusableIdentity);
  RETURN_IF_ERROR_WRAP(CheckValidAt(*leaf, at, kRenewalClockSkew), kUnusableIdentity);
  return Ok();
}

Result<ControlPlaneClient> RenewCertificate(StateStore& store, ControlPlaneClient& current,
                                            UnixMillis cycle_time, HttpsClientLimits limits) {
  RETURN_IF_ERROR(PrepareRenewalRequest(store));

  // Everything sent and checked comes from the stored request.
  const AgentState& state = store.state();
  if (!state.pending_renewal) return Err("renewal request missing");
  const PendingRenewal& pending = *state.pending_renewal;
  if (pending.request.body.asset_id != state.asset_id) {
    return Err("renewal request names another asset");
  }

  ASSIGN_OR_RETURN(RenewalResponse reply,
                   PostJson(current.https(), current.renewal_endpoint(),
                            RenewalRequestJson(pending.request), &ReadRenewalResponse));
  RETURN_IF_ERROR(CheckRenewalReply(reply, state, limits));
  RETURN_IF_ERROR(CheckRenewedCertificateValidity(reply.client_certificate_chain_pem, cycle_time));

  RETURN_IF_ERROR_WRAP(store.transact([&reply](AgentState& changed) {
    return Install(changed, std::move(reply.client_certificate_chain_pem));
  }),
                       "cannot install the renewed certificate");
  return ControlPlaneClient::FromState(store.state(), limits);
}

}  // namespace quenlow
