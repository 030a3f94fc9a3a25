#include "transport/sync_exchange.h"

#include <string>

#include "trust/signing.h"

namespace quenlow {

Result<SyncResponse> ExchangeSync(ControlPlaneClient& client, const SyncBody& body) {
  RETURN_IF_ERROR(CheckSyncBodyValues(body));
  ASSIGN_OR_RETURN(std::string signature,
                   SignBodyHex(SigningDomain::kAgentSync, ToJsonValue(body), client.signing_key()));
  const SecretString request = SyncRequestJson(body, signature);
  ASSIGN_OR_RETURN(std::string reply,
                   client.https().PostJson(client.sync_endpoint(), request.view()));
  return ParseSyncResponse(reply);
}

}  // namespace quenlow
