#include "transport/enrollment_messages.h"

#include "base/json_writer.h"
#include "transport/wire_record.h"

namespace quenlow {
namespace {

void WriteBody(JsonWriter& out, const EnrollmentBody& body) {
  out.BeginObject();
  out.Key("protocol_version");
  out.Uint(body.protocol_version);
  out.Key("enrollment_token");
  out.String(body.enrollment_token.view());
  out.Key("hostname");
  out.String(body.hostname);
  out.Key("os_family");
  out.String(body.os_family);
  out.Key("os_version");
  if (body.os_version) {
    out.String(*body.os_version);
  } else {
    out.Null();
  }
  out.Key("architecture");
  out.String(body.architecture);
  out.Key("agent_version");
  out.String(body.agent_version);
  out.Key("agent_public_key_hex");
  out.String(body.agent_public_key_hex);
  out.Key("mtls_csr_pem");
  out.String(body.mtls_csr_pem);
  out.EndObject();
}

void WriteBody(JsonWriter& out, const EnrollmentConfirmationBody& body) {
  out.BeginObject();
  out.Key("protocol_version");
  out.Uint(body.protocol_version);
  out.Key("asset_id");
  out.String(body.asset_id);
  out.Key("tenant_id");
  out.String(body.tenant_id);
  out.Key("agent_public_key_hex");
  out.String(body.agent_public_key_hex);
  out.EndObject();
}

template <typename Body>
SecretString Envelope(const Body& body, std::string_view signature_member,
                      std::string_view signature_hex) {
  JsonWriter out;
  out.BeginObject();
  out.Key("body");
  WriteBody(out, body);
  out.Key(signature_member);
  out.String(signature_hex);
  out.EndObject();
  return out.Take();
}

}  // namespace

nlohmann::json ToJsonValue(const EnrollmentBody& body) {
  nlohmann::json value = nlohmann::json::object();
  value["protocol_version"] = body.protocol_version;
  value["enrollment_token"] = std::string(body.enrollment_token.view());
  value["hostname"] = body.hostname;
  value["os_family"] = body.os_family;
  value["os_version"] = body.os_version ? nlohmann::json(*body.os_version) : nlohmann::json();
  value["architecture"] = body.architecture;
  value["agent_version"] = body.agent_version;
  value["agent_public_key_hex"] = body.agent_public_key_hex;
  value["mtls_csr_pem"] = body.mtls_csr_pem;
  return value;
}

nlohmann::json ToJsonValue(const EnrollmentConfirmationBody& body) {
  nlohmann::json value = nlohmann::json::object();
  value["protocol_version"] = body.protocol_version;
  value["asset_id"] = body.asset_id;
  value["tenant_id"] = body.tenant_id;
  value["agent_public_key_hex"] = body.agent_public_key_hex;
  return value;
}

SecretString EnrollmentRequestJson(const EnrollmentBody& body, std::string_view signature_hex) {
  return Envelope(body, "proof_signature_hex", signature_hex);
}

SecretString EnrollmentConfirmationRequestJson(const EnrollmentConfirmationBody& body,
                                               std::string_view signature_hex) {
  return Envelope(body, "agent_signature_hex", signature_hex);
}

Result<EnrollmentResponse> ReadEnrollmentResponse(const nlohmann::json& value) {
  ASSIGN_OR_RETURN(WireObject object, WireObject::From(value, "EnrollmentResponse"));
  EnrollmentResponse response;
  ASSIGN_OR_RETURN(response.protocol_version, object.Uint16("protocol_version"));
  ASSIGN_OR_RETURN(response.asset_id, object.String("asset_id"));
  ASSIGN_OR_RETURN(response.tenant_id, object.String("tenant_id"));
  ASSIGN_OR_RETURN(response.group_id, object.OptionalString("group_id"));
  ASSIGN_OR_RETURN(response.allowed_verbs, object.StringArray("allowed_verbs"));
  ASSIGN_OR_RETURN(response.client_certificate_chain_pem,
                   object.String("client_certificate_chain_pem"));
  return response;
}

Result<EnrollmentConfirmationResponse> ReadEnrollmentConfirmationResponse(
    const nlohmann::json& value) {
  ASSIGN_OR_RETURN(WireObject object, WireObject::From(value, "EnrollmentConfirmationResponse"));
  EnrollmentConfirmationResponse response;
  ASSIGN_OR_RETURN(response.protocol_version, object.Uint16("protocol_version"));
  ASSIGN_OR_RETURN(response.accepted, object.Bool("accepted"));
  ASSIGN_OR_RETURN(response.asset_id, object.String("asset_id"));
  ASSIGN_OR_RETURN(response.tenant_id, object.String("tenant_id"));
  ASSIGN_OR_RETURN(response.agent_public_key_hex, object.String("agent_public_key_hex"));
  return response;
}

}  // namespace quenlow
