/*
 * Registers an agent with the control plane and commits the state that results. Enroll prepares
 * and locks the state directory, checks that it holds no state yet, and writes a log entry on
 * either side of ExchangeAndCommit. That function posts a signed body carrying the token over a
 * client without an identity, has CheckEnrollmentReply vet the answer, then posts a signed
 * confirmation over a client built from the new state. The state is committed only once the
 * confirmation repeats the expected identifiers.
 */
#include "transport/enrollment.h"

#include <array>

#include "base/ascii.h"
#include "base/outside_text.h"
#include "base/unicode_trim.h"
#include "collector/collector.h"
#include "collector/collector_rules.h"
#include "state/agent_state.h"
#include "state/json_value_writer.h"
#include "state/local_action_log.h"
#include "state/state_directory.h"
#include "state/state_store.h"
#include "transport/control_plane_client.h"
#include "transport/control_plane_url.h"
#include "transport/enrollment_messages.h"
#include "transport/mtls_key.h"
#include "transport/post_json.h"
#include "trust/keys.h"
#include "trust/signing.h"

namespace quenlow {
namespace {

// Limits count bytes, not characters, and are inclusive: an identifier of exactly 128 bytes passes
// and one of 129 is refused.
constexpr std::size_t kMaxIdentityBytes = 128;
constexpr std::size_t kMaxHostNameBytes = 255;
// The known verbs are at most 19 bytes long; an unknown one is quoted up to
// this bound.
constexpr std::size_t kQuotedVerbBound = 64;

// The length of this table is also the limit on the number of verbs in a reply: with 13 entries, a
// reply listing 14 is refused before its verbs are looked at. Adding a verb here raises both
// limits together.
constexpr std::array<std::string_view, 13> kKnownVerbs = {
    "inventory.collect",   "metrics.report",  "patch.scan",      "patch.apply", "service.status",
    "monitoring.snapshot", "security.status", "service.restart", "backup.run",  "av.scan",
    "elevation.grant",     "script.run",      "remote.session"};

// What the operating system says about itself for the enrollment body.
struct HostFacts {
  std::optional<std::string> host_name;
  // Absent when the inventory has no text or an empty one; the enrollment body then carries null
  // instead of an empty string.
  std::optional<std::string> os_version;
};

HostFacts ReadHostFacts(const EnrollmentDependencies& deps) {
  // The collector's inventory computes both exactly as the inventory shows
  // them: a host name that is not valid text is absent.
  Collector collector(deps.new_system_info());
  // Must stay non-const: indexing a mutable nlohmann object with a missing key yields null, which
  // the is_string tests below treat as absent. On a const object a missing key is undefined
  // behaviour.
  nlohmann::json inventory = collector.host_inventory();
  HostFacts facts;
  if (inventory["hostname"].is_string()) facts.host_name = inventory["hostname"].get<std::string>();
  if (inventory["os_version"].is_string() && !inventory["os_version"].get<std::string>().empty()) {
    facts.os_version = inventory["os_version"].get<std::string>();
  }
  return facts;
}

// Fixed when the program is built; a build for anything but Windows reports "linux".
std::string_view OsFamily() {
#if defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

// Only tests the text and never changes it: an identifier with spaces around it is kept as
// received, and those spaces count towards its size limit.
bool BlankAfterTrim(std::string_view text) { return TrimUnicodeWhiteSpace(text).empty(); }

}  // namespace

// The first failing check decides the error. The cheap tests on sizes and counts come before the
// scans they bound, and building a client, the costliest step, comes last.
Status CheckEnrollmentReply(const EnrollmentResponse& reply,
                            const std::optional<std::string_view>& ca,
                            const SecretString& private_key_pem, const HttpsClientLimits& limits) {
  if (reply.protocol_version != kProtocolVersion) {
    return Err("control plane returned an unsupported protocol version");
  }
  if (BlankAfterTrim(reply.asset_id) || BlankAfterTrim(reply.tenant_id)) {
    return Err("control plane returned an empty asset or tenant identity");
  }
  // A group is optional, so an absent one passes; a present one must meet the same size and
  // control-character limits as the other two.
  if (reply.asset_id.size() > kMaxIdentityBytes || reply.tenant_id.size() > kMaxIdentityBytes ||
      (reply.group_id && reply.group_id->size() > kMaxIdentityBytes)) {
    return Err("control plane returned an oversized identity");
  }
  // The identifiers reach the terminal (the result line) and the local log.
  if (HasControlCharacter(reply.asset_id) || HasControlCharacter(reply.tenant_id) ||
      (reply.group_id && HasControlCharacter(*reply.group_id))) {
    return Err("control plane returned an identity with control characters");
  }
  if (reply.allowed_verbs.size() > kKnownVerbs.size()) {
    return Err("control plane returned too many allowed verbs");
  }
  if (BlankAfterTrim(reply.client_certificate_chain_pem)) {
    return Err("control plane returned no mTLS certificate");
  }
  for (const std::string& verb : reply.allowed_verbs) {
    if (!IsKnownVerb(verb)) {
      return Err("control plane returned unknown allowed verb " +
                 QuoteOutsideText(verb, kQuotedVerbBound));
    }
  }
  // Built with the same CA text as the enrollment request, so a certificate that does not fit the
  // private key is found here, before any state is assembled. The client is dropped on return.
  auto issued = HttpsClient::Build(
      ca, IdentityPem(reply.client_certificate_chain_pem, private_key_pem.view()), limits);
  if (!issued.has_value()) return Wrap("issued mTLS identity is unusable", issued.error_value());
  return Ok();
}

namespace {

// Steps after the log's first entry, up to the committed state. Returns
// the new asset identifier.
Result<std::string> ExchangeAndCommit(const EnrollmentInputs& inputs,
                                      const EnrollmentDependencies& deps,
                                      std::unique_ptr<ProtectedDirectory> directory) {
  // Local input is checked first, so a bad host name, URL, token or server key fails before any
  // key is generated or anything is sent.
  HostFacts host = ReadHostFacts(deps);
  if (!host.host_name || BlankAfterTrim(*host.host_name)) {
    return Err("cannot determine a non-empty hostname");
  }
  const std::string& host_name = *host.host_name;
  ASSIGN_OR_RETURN(Url base, ValidateControlPlaneUrl(inputs.server_url));
  if (inputs.token.empty()) return Err("enrollment token is empty");
  // A view into `inputs`, not a copy; it is read again when the state is filled in, so the key
  // text must stay untouched until then.
  std::string_view server_key_text = TrimUnicodeWhiteSpace(inputs.server_key_text.view());
  RETURN_IF_ERROR(ParseServerKey(server_key_text));
  if (host_name.size() > kMaxHostNameBytes) return Err("hostname exceeds 255 bytes");

  // Two separate keys: this one signs the request bodies, while the mTLS key backs the certificate
  // request and later the client's TLS identity.
  ASSIGN_OR_RETURN(AgentSigningKey agent_key, AgentSigningKey::Generate());
  ASSIGN_OR_RETURN(MtlsKey mtls_key, MtlsKey::Generate());
  ASSIGN_OR_RETURN(std::string csr, BuildCsr(mtls_key, host_name));
  ASSIGN_OR_RETURN(SecretString private_key_pem, mtls_key.PrivateKeyPem());

  EnrollmentBody body;
  body.enrollment_token = inputs.token;
  body.hostname = host_name;
  body.os_family = std::string(OsFamily());
  body.os_version = host.os_version;
  body.architecture = std::string(BuildArchitecture());
  body.agent_version = std::string(kAgentVersion);
  body.agent_public_key_hex = agent_key.PublicKeyHex();
  body.mtls_csr_pem = csr;
  nlohmann::json body_value = ToJsonValue(body);
  auto proof = SignBodyHex(SigningDomain::kAgentEnroll, body_value, agent_key);
  // The JSON value holds its own copy of the token. Wiping it before `proof` is tested covers the
  // failure path of the signing as well.
  WipeJsonStrings(body_value);
  RETURN_IF_ERROR(proof);

  std::optional<std::string_view> ca;
  if (inputs.ca_text) ca = inputs.ca_text->view();
  // No identity is passed because the certificate does not exist yet; this request is authorised
  // by the token and the proof signature.
  ASSIGN_OR_RETURN(std::unique_ptr<HttpsClient> anonymous,
                   HttpsClient::Build(ca, std::nullopt, deps.limits));
  ASSIGN_OR_RETURN_WRAP(Url enroll_endpoint, EndpointUrl(base, kEnrollPath),
                        "cannot construct enrollment endpoint");
  // Serialised from the same `body` that was signed, so no field may change between the signing
  // and this line. From here the request holds the token, and the copy in `body` can go.
  SecretString request = EnrollmentRequestJson(body, *proof);
  body.enrollment_token.Wipe();
  ASSIGN_OR_RETURN(EnrollmentResponse reply,
                   PostJson(*anonymous, enroll_endpoint, request.view(), &ReadEnrollmentResponse));
  request.Wipe();
  // Has to run before the private key is moved into the state below, because it builds a client
  // from that key.
  RETURN_IF_ERROR(CheckEnrollmentReply(reply, ca, private_key_pem, deps.limits));

  AgentState state;
  state.generation = 0;
  state.protocol_version = kStateProtocolVersion;
  state.server_url = inputs.server_url;
  if (inputs.ca_text) state.custom_ca_pem = std::string(inputs.ca_text->view());
  state.asset_id = reply.asset_id;
  state.tenant_id = reply.tenant_id;
  state.group_id = reply.group_id;
  state.allowed_verbs.insert(reply.allowed_verbs.begin(), reply.allowed_verbs.end());
  // Hex digits are stored in one spelling whatever the key file used: "A1" becomes "a1".
  state.server_job_key_hex = AsciiLower(server_key_text);
  state.agent_signing_key_hex = agent_key.SeedHex();
  state.client_certificate_chain_pem = reply.client_certificate_chain_pem;
  state.client_private_key_pem = std::move(private_key_pem);
  // Built from the state about to be stored, not from the loose variables, so the confirmation
  // also shows that this state yields a working client.
  ASSIGN_OR_RETURN(ControlPlaneClient client, ControlPlaneClient::FromState(state, deps.limits));

  EnrollmentConfirmationBody confirmation{kProtocolVersion, state.asset_id, state.tenant_id,
                                          agent_key.PublicKeyHex()};
  ASSIGN_OR_RETURN(std::string signature,
                   SignBodyHex(SigningDomain::kAgentEnrollConfirm, ToJsonValue(confirmation),
                               client.signing_key()));
  SecretString confirmation_request = EnrollmentConfirmationRequestJson(confirmation, signature);
  ASSIGN_OR_RETURN(EnrollmentConfirmationResponse confirmed,
                   PostJson(client.https(), client.confirmation_endpoint(),
                            confirmation_request.view(), &ReadEnrollmentConfirmationResponse));
  // `accepted` alone is not enough: the reply must also repeat the version, both identifiers and
  // the public key that were just sent, which ties it to this enrollment.
  if (!confirmed.accepted || confirmed.protocol_version != kProtocolVersion ||
      confirmed.asset_id != confirmation.asset_id ||
      confirmed.tenant_id != confirmation.tenant_id ||
      confirmed.agent_public_key_hex != confirmation.agent_public_key_hex) {
    return Err("control plane rejected or misbound enrollment confirmation");
  }

  // Moves both the directory handle and the state away, so neither local may be used afterwards;
  // the asset identifier is therefore read back from the store.
  StateStore store = StateStore::ForEnrollment(std::move(directory), std::move(state));
  RETURN_IF_ERROR_WRAP(store.commit_first_generation(), "cannot commit enrolled state");
  return store.state().asset_id;
}

// Creates the directory when missing and opens it; every later file of the
// enrollment is reached through this one handle.
Result<std::unique_ptr<ProtectedDirectory>> PrepareDirectory(const std::string& directory,
                                                             ProtectedFiles& files) {
  RETURN_IF_ERROR(files.CreateDirectories(directory));
  return files.ensure_state_directory(directory);
}

}  // namespace

// An exact, case-sensitive match: "backup.run" is known, "Backup.run" is not.
bool IsKnownVerb(std::string_view verb) {
  for (std::string_view known : kKnownVerbs) {
    if (verb == known) return true;
  }
  return false;
}

// Takes the inputs by value so that it can wipe its own copy of the token; a copy kept by the
// caller is not affected.
Result<EnrollmentOutcome> Enroll(EnrollmentInputs inputs, const EnrollmentDependencies& deps) {
  ASSIGN_OR_RETURN_WRAP(std::unique_ptr<ProtectedDirectory> directory,
                        PrepareDirectory(inputs.state_dir, deps.files),
                        "cannot lock agent state directory");
  // Taken before the check for existing state. The other way round, two runs could both find the
  // directory empty and both go on to enroll.
  ASSIGN_OR_RETURN_WRAP(std::unique_ptr<ProtectedFile> lock, acquire_writer_lock(*directory),
                        "cannot lock agent state directory");
  RETURN_IF_ERROR_WRAP(ensure_no_state(*directory), "cannot enroll into agent state directory");
  std::string log_path = ActionLogPath(inputs.state_dir);
  // A failure to write this entry ends the enrollment before the control plane is contacted.
  RETURN_IF_ERROR_WRAP(deps.log.Append(log_path, {.action = "enrollment.started",
                                                  .asset_id = "pending",
                                                  .outcome = "pending",
                                                  .at_unix_ms = deps.env.WallClockUnixMillis()}),
                       "cannot write local action log");

  auto asset_id = ExchangeAndCommit(inputs, deps, std::move(directory));
  // Placed ahead of the result test so that success and failure both pass through it.
  inputs.token.Wipe();
  if (!asset_id.has_value()) {
    // The failure is what the caller must see; a failed log write is not.
    (void)deps.log.Append(log_path, {.action = "enrollment.finished",
                                     .asset_id = "pending",
                                     .outcome = "failed",
                                     .at_unix_ms = deps.env.WallClockUnixMillis(),
                                     .reason = "enrollment_failed"});
    return std::move(asset_id).take_error();
  }
  RETURN_IF_ERROR_WRAP(deps.log.Append(log_path, {.action = "enrollment.finished",
                                                  .asset_id = *asset_id,
                                                  .outcome = "succeeded",
                                                  .at_unix_ms = deps.env.WallClockUnixMillis()}),
                       "cannot write local action log");
  // The lock leaves with the outcome; on the error returns above it is released when the local
  // goes out of scope.
  return EnrollmentOutcome{std::move(asset_id).value(), log_path, std::move(lock)};
}

}  // namespace quenlow
