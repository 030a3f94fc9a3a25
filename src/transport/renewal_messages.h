#pragma once

// The records of the certificate renewal exchange. The request and its
// signed body are the state's own records (they are stored until answered);
// this adds their wire forms and the control plane's reply.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"
#include "state/state_records.h"

namespace quenlow {

struct RenewalResponse {
  std::uint16_t protocol_version = 0;
  std::string asset_id;
  std::string client_certificate_chain_pem;
};

// The body as a JSON value, for the canonical signed-body pipeline.
nlohmann::json ToJsonValue(const RenewalBody& body);

// The envelope as compact JSON in declared member order:
// {"body":{...},"agent_signature_hex":"..."}. The same bytes for the same
// stored request, every time it is sent.
std::string RenewalRequestJson(const RenewalRequest& request);

// Reading the reply; errors describe the first missing or mistyped member.
Result<RenewalResponse> ReadRenewalResponse(nlohmann::json value);

}  // namespace quenlow
