#include "transport/control_plane_client.h"

#include "base/unicode_trim.h"
#include "transport/control_plane_url.h"

namespace quenlow {

SecretString IdentityPem(std::string_view certificate_chain_pem, std::string_view private_key_pem) {
  SecretString identity;
  std::string_view chain = TrimUnicodeWhiteSpace(certificate_chain_pem);
  std::string_view key = TrimUnicodeWhiteSpace(private_key_pem);
  identity.reserve(chain.size() + 1 + key.size());
  identity.append(chain);
  identity.append("\n");
  identity.append(key);
  return identity;
}

Result<ControlPlaneClient> ControlPlaneClient::FromState(const AgentState& state,
                                                         HttpsClientLimits limits) {
  ASSIGN_OR_RETURN(Url base, ValidateControlPlaneUrl(state.server_url));
  ASSIGN_OR_RETURN_WRAP(Url sync, EndpointUrl(base, kSyncPath), "cannot construct sync endpoint");
  ASSIGN_OR_RETURN_WRAP(Url confirmation, EndpointUrl(base, kEnrollConfirmPath),
                        "cannot construct enrollment confirmation endpoint");
  ASSIGN_OR_RETURN_WRAP(Url renewal, EndpointUrl(base, kRenewPath),
                        "cannot construct renewal endpoint");
  std::optional<std::string_view> ca;
  if (state.custom_ca_pem) ca = *state.custom_ca_pem;
  ASSIGN_OR_RETURN(
      std::unique_ptr<HttpsClient> https,
      HttpsClient::Build(
          ca, IdentityPem(state.client_certificate_chain_pem, state.client_private_key_pem.view()),
          limits));
  ASSIGN_OR_RETURN(AgentSigningKey key,
                   AgentSigningKey::FromSeedHex(state.agent_signing_key_hex.view()));
  return ControlPlaneClient(std::move(sync), std::move(confirmation), std::move(renewal),
                            std::move(https), std::move(key));
}

}  // namespace quenlow
