// Reading the control plane's enrollment replies from arbitrary bytes, as
// enrollment does: strict JSON, the record, and then the reply checks with
// a fixed key and CA (so that a seed whose chain matches the key reaches
// the end). Besides not crashing: an accepted reply keeps every promise the
// checks make, and a refused one says why in one of the known texts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/outside_text.h"
#include "base/unicode_trim.h"
#include "support/fixture_identity.h"
#include "transport/enrollment.h"
#include "transport/enrollment_messages.h"
#include "trust/strict_json.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool NonBlank(std::string_view text) { return !quenlow::TrimUnicodeWhiteSpace(text).empty(); }

bool ValidIdentity(std::string_view text) {
  return NonBlank(text) && text.size() <= 128 && !quenlow::HasControlCharacter(text);
}

bool KnownRefusal(std::string_view error) {
  for (std::string_view text : {"control plane returned an unsupported protocol version",
                                "control plane returned an empty asset or tenant identity",
                                "control plane returned an oversized identity",
                                "control plane returned an identity with control characters",
                                "control plane returned too many allowed verbs",
                                "control plane returned no mTLS certificate"}) {
    if (error == text) return true;
  }
  return error.starts_with("control plane returned unknown allowed verb ") ||
         error.starts_with("issued mTLS identity is unusable: ");
}

void CheckEnrollment(const nlohmann::json& document) {
  auto reply = quenlow::ReadEnrollmentResponse(document);
  if (!reply.has_value()) {
    Require(!reply.error().empty());
    return;
  }
  static const quenlow::SecretString key(quenlow::fuzzing::kFixtureKeyPem);
  const std::optional<std::string_view> ca = quenlow::fuzzing::kFixtureCertificatePem;
  auto checked = quenlow::CheckEnrollmentReply(*reply, ca, key, {});
  if (!checked.has_value()) {
    Require(KnownRefusal(checked.error()));
    return;
  }
  Require(reply->protocol_version == 1);
  Require(ValidIdentity(reply->asset_id) && ValidIdentity(reply->tenant_id));
  Require(!reply->group_id ||
          (reply->group_id->size() <= 128 && !quenlow::HasControlCharacter(*reply->group_id)));
  Require(reply->allowed_verbs.size() <= 13);
  for (const std::string& verb : reply->allowed_verbs) Require(quenlow::IsKnownVerb(verb));
  Require(NonBlank(reply->client_certificate_chain_pem));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = quenlow::ParseStrictJson(text);
  if (!document.has_value()) return 0;
  CheckEnrollment(*document);
  auto confirmation = quenlow::ReadEnrollmentConfirmationResponse(*document);
  if (!confirmation.has_value()) Require(!confirmation.error().empty());
  return 0;
}
