#pragma once

// The records of the enrollment exchange: the two signed bodies, their
// envelopes and the control plane's two replies.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/secret.h"
#include "transport/agent_protocol.h"

namespace quenlow {

// Signed under "QLW-AGENT-ENROLL".
struct EnrollmentBody {
  std::uint16_t protocol_version = kProtocolVersion;
  SecretString enrollment_token;
  std::string hostname;
  std::string os_family;
  std::optional<std::string> os_version;
  std::string architecture;
  std::string agent_version;
  std::string agent_public_key_hex;
  std::string mtls_csr_pem;
};

// Signed under "QLW-AGENT-ENROLL-CONFIRM".
struct EnrollmentConfirmationBody {
  std::uint16_t protocol_version = kProtocolVersion;
  std::string asset_id;
  std::string tenant_id;
  std::string agent_public_key_hex;
};

struct EnrollmentResponse {
  std::uint16_t protocol_version = 0;
  std::string asset_id;
  std::string tenant_id;
  std::optional<std::string> group_id;
  std::vector<std::string> allowed_verbs;
  std::string client_certificate_chain_pem;
};

struct EnrollmentConfirmationResponse {
  std::uint16_t protocol_version = 0;
  bool accepted = false;
  std::string asset_id;
  std::string tenant_id;
  std::string agent_public_key_hex;
};

// The bodies as JSON values, for the canonical signed-body pipeline. The
// enrollment body's value holds the token: wipe it after use.
nlohmann::json ToJsonValue(const EnrollmentBody& body);
nlohmann::json ToJsonValue(const EnrollmentConfirmationBody& body);

// The envelopes as compact JSON in declared member order:
// {"body":{...},"proof_signature_hex":"..."} and
// {"body":{...},"agent_signature_hex":"..."}.
SecretString EnrollmentRequestJson(const EnrollmentBody& body, std::string_view signature_hex);
SecretString EnrollmentConfirmationRequestJson(const EnrollmentConfirmationBody& body,
                                               std::string_view signature_hex);

// Reading the replies; errors describe the first missing or mistyped member.
// Strings are moved out of `value` (pass it with std::move to avoid a copy).
Result<EnrollmentResponse> ReadEnrollmentResponse(nlohmann::json value);
Result<EnrollmentConfirmationResponse> ReadEnrollmentConfirmationResponse(nlohmann::json value);

}  // namespace quenlow
