#include "transport/renewal_messages.h"

#include <limits>

#include "base/json_writer.h"
#include "state/state_records_codec.h"
#include "trust/json_member_reader.h"

namespace quenlow {

nlohmann::json ToJsonValue(const RenewalBody& body) {
  nlohmann::json value = nlohmann::json::object();
  value["protocol_version"] = body.protocol_version;
  value["asset_id"] = body.asset_id;
  value["tenant_id"] = body.tenant_id;
  value["agent_public_key_hex"] = body.agent_public_key_hex;
  value["mtls_csr_pem"] = body.mtls_csr_pem;
  value["request_id"] = body.request_id;
  return value;
}

std::string RenewalRequestJson(const RenewalRequest& request) {
  // The stored layout is the wire layout.
  JsonWriter out;
  WriteRenewalRequest(request, out);
  return std::string(out.text().view());
}

Result<RenewalResponse> ReadRenewalResponse(nlohmann::json value) {
  ASSIGN_OR_RETURN(JsonMemberReader in,
                   JsonMemberReader::Open(value, "RenewalResponse", JsonMemberWording::kField));
  RenewalResponse response;
  ASSIGN_OR_RETURN(std::uint64_t version,
                   in.Unsigned("protocol_version", std::numeric_limits<std::uint16_t>::max()));
  response.protocol_version = static_cast<std::uint16_t>(version);
  ASSIGN_OR_RETURN(response.asset_id, in.TakeString("asset_id"));
  ASSIGN_OR_RETURN(response.client_certificate_chain_pem,
                   in.TakeString("client_certificate_chain_pem"));
  return response;
}

}  // namespace quenlow
