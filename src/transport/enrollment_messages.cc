/*
 * Turns the enrollment records into JSON and the replies back into records. Each outgoing body is
 * rendered twice: ToJsonValue makes the value that is signed, and WriteBody writes the same
 * members into the envelope that is sent. The two renderings must agree in names and values, or
 * the signature would not match the body that travels with it. Replies are read member by member,
 * and the first error ends the reading.
 */
#include "transport/enrollment_messages.h"

#include <limits>

#include "base/json_writer.h"
#include "trust/json_member_reader.h"

namespace quenlow {
namespace {

// Replies are worded as the control plane's own tooling words them.
Result<JsonMemberReader> OpenReply(nlohmann::json& value, std::string record) {
  // Strings are later moved out of `value`, so it must outlive the reader; both callers pass their
  // own by-value parameter.
  return JsonMemberReader::Open(value, std::move(record), JsonMemberWording::kField);
}

Result<std::uint16_t> ReadProtocolVersion(JsonMemberReader& in) {
  // The upper bound given here is what makes the cast below lossless: 65535 is the largest version
  // that fits.
  ASSIGN_OR_RETURN(std::uint64_t version,
                   in.Unsigned("protocol_version", std::numeric_limits<std::uint16_t>::max()));
  return static_cast<std::uint16_t>(version);
}

// A member added here must also be added to the matching ToJsonValue, and the other way round.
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
    // An unknown version is written as an explicit null, not left out, to match the value that was
    // signed.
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

// The type of `body` selects the WriteBody overload; only the name of the signature member differs
// between the two envelopes. The result is a SecretString because the enrollment body contains the
// token.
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

// nlohmann::json sorts object keys by default, so the order of these assignments has no effect,
// unlike the order of the calls in WriteBody.
nlohmann::json ToJsonValue(const EnrollmentBody& body) {
  nlohmann::json value = nlohmann::json::object();
  value["protocol_version"] = body.protocol_version;
  value["enrollment_token"] = std::string(body.enrollment_token.view());
  value["hostname"] = body.hostname;
  value["os_family"] = body.os_family;
  // A default-constructed json is null, the counterpart of the Null() call in WriteBody.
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

// Checks only that the members have the right shape. Whether the version, identifiers and verbs
// are acceptable is decided by CheckEnrollmentReply.
Result<EnrollmentResponse> ReadEnrollmentResponse(nlohmann::json value) {
  ASSIGN_OR_RETURN(JsonMemberReader in, OpenReply(value, "EnrollmentResponse"));
  EnrollmentResponse response;
  ASSIGN_OR_RETURN(response.protocol_version, ReadProtocolVersion(in));
  ASSIGN_OR_RETURN(response.asset_id, in.TakeString("asset_id"));
  ASSIGN_OR_RETURN(response.tenant_id, in.TakeString("tenant_id"));
  ASSIGN_OR_RETURN(response.group_id, in.TakeNullableString("group_id"));
  ASSIGN_OR_RETURN(response.allowed_verbs, in.TakeStringArray("allowed_verbs"));
  ASSIGN_OR_RETURN(response.client_certificate_chain_pem,
                   in.TakeString("client_certificate_chain_pem"));
  return response;
}

// A reply with `accepted` set to false is still read successfully; the caller must test the flag
// and compare the identifiers itself.
Result<EnrollmentConfirmationResponse> ReadEnrollmentConfirmationResponse(nlohmann::json value) {
  ASSIGN_OR_RETURN(JsonMemberReader in, OpenReply(value, "EnrollmentConfirmationResponse"));
  EnrollmentConfirmationResponse response;
  ASSIGN_OR_RETURN(response.protocol_version, ReadProtocolVersion(in));
  ASSIGN_OR_RETURN(response.accepted, in.Bool("accepted"));
  ASSIGN_OR_RETURN(response.asset_id, in.TakeString("asset_id"));
  ASSIGN_OR_RETURN(response.tenant_id, in.TakeString("tenant_id"));
  ASSIGN_OR_RETURN(response.agent_public_key_hex, in.TakeString("agent_public_key_hex"));
  return response;
}

}  // namespace quenlow
