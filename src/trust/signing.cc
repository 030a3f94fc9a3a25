/*
 * Signs and verifies canonical bodies under a domain tag. Both directions frame their bytes
 * through SignedMessage, so signer and verifier agree on the layout. SignBodyHex makes a JSON body
 * canonical before signing it; a received hexadecimal signature goes through ParseSignatureHex to
 * become the bytes VerifyStrict takes.
 */
#include "trust/signing.h"

#include <sodium.h>

#include "base/secret.h"
#include "trust/canonical_json.h"
#include "trust/ed25519_verify.h"
#include "trust/hex.h"

namespace quenlow {
namespace {

// Tag, zero byte, body. Kept in wiping memory: an enrollment body carries
// the enrollment token.
SecretBytes SignedMessage(SigningDomain domain, std::string_view canonical_body) {
  const std::string_view tag = SigningDomainTag(domain);
  SecretBytes message;
  // Reserves the full size so that the appends need no reallocation: kJob with a 100-byte body
  // takes 7 + 1 + 100 = 108 bytes.
  message.reserve(tag.size() + 1 + canonical_body.size());
  message.append(reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size());
  message.push_back(0);
  message.append(reinterpret_cast<const std::uint8_t*>(canonical_body.data()),
                 canonical_body.size());
  return message;
}

}  // namespace

std::string_view SigningDomainTag(SigningDomain domain) {
  switch (domain) {
    case SigningDomain::kAgentEnroll:
      return "QLW-AGENT-ENROLL";
    case SigningDomain::kAgentEnrollConfirm:
      return "QLW-AGENT-ENROLL-CONFIRM";
    case SigningDomain::kAgentSync:
      return "QLW-AGENT-SYNC";
    case SigningDomain::kAgentRenew:
      return "QLW-AGENT-RENEW";
    case SigningDomain::kJob:
      return "QLW-JOB";
  }
  // Reached only by a value outside the enumeration.
  return "";
}

std::string SignHex(SigningDomain domain, std::string_view canonical_body,
                    const AgentSigningKey& key) {
  const SecretBytes message = SignedMessage(domain, canonical_body);
  Ed25519Signature signature;
  // libsodium is already started here, because a key is made only by FromSeed, which calls
  // EnsureSodium first.
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(),
                       key.secret_key_.data());
  return HexEncode(signature);
}

Result<std::string> SignBodyHex(SigningDomain domain, const nlohmann::json& body,
                                const AgentSigningKey& key) {
  ASSIGN_OR_RETURN(SecretString canonical, CanonicalJson::SignedBody(body));
  return SignHex(domain, canonical.view(), key);
}

bool VerifyStrict(SigningDomain domain, std::string_view canonical_body,
                  const Ed25519Signature& signature, const Ed25519PublicKey& key) {
  const SecretBytes message = SignedMessage(domain, canonical_body);
  return trust_internal::VerifyEd25519Strict(message.bytes(), signature, key);
}

std::optional<Ed25519Signature> ParseSignatureHex(std::string_view text) {
  Ed25519Signature signature;
  if (text.size() != 2 * signature.size()) return std::nullopt;
  for (char c : text) {
    // HexDecodeFixedInto takes either case, so upper case is refused here; otherwise one signature
    // would have many accepted spellings.
    if (c >= 'A' && c <= 'F') return std::nullopt;
  }
  if (!HexDecodeFixedInto(text, signature).has_value()) return std::nullopt;
  return signature;
}

}  // namespace quenlow
