#pragma once

// Signatures over canonical bodies. A signed message is the ASCII tag of a
// signing domain, one zero byte and the canonical body, so that a signature
// made for one kind of message never verifies as another; the zero byte ends
// the tag, so no tag can be extended into another.

#include <array>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "trust/keys.h"

namespace quenlow {

enum class SigningDomain {
  kAgentEnroll,         // "QLW-AGENT-ENROLL": enrollment body, agent key
  kAgentEnrollConfirm,  // "QLW-AGENT-ENROLL-CONFIRM": enrollment confirmation body, agent key
  kAgentSync,           // "QLW-AGENT-SYNC": sync body, agent key
  kAgentRenew,          // "QLW-AGENT-RENEW": renewal body, agent key
  kJob,                 // "QLW-JOB": job body, server job-signing key
};

std::string_view SigningDomainTag(SigningDomain domain);

// Signs tag, 0x00, `canonical_body` (bytes from CanonicalJson::SignedBody)
// and returns the 128 lower-case hexadecimal digits of the signature.
// Deterministic: the same key and message always give the same digits.
std::string SignHex(SigningDomain domain, std::string_view canonical_body,
                    const AgentSigningKey& key);

// The canonical signed-body pipeline followed by SignHex: the usual way to
// sign a request body. Errors are the pipeline's texts, unchanged.
Result<std::string> SignBodyHex(SigningDomain domain, const nlohmann::json& body,
                                const AgentSigningKey& key);

// Strict Ed25519 verification of tag, 0x00, `canonical_body`: S must be
// canonical (below the group order), R and the key must not be of small
// order, R must be a canonical point encoding, and [S]B - [k]A must equal R
// (the cofactorless equation). Any failure gives false.
bool VerifyStrict(SigningDomain domain, std::string_view canonical_body,
                  const Ed25519Signature& signature, const Ed25519PublicKey& key);

// The signature of a job: exactly 128 lower-case hexadecimal digits, or
// nothing (upper-case digits are refused, as for any signature text).
std::optional<Ed25519Signature> ParseSignatureHex(std::string_view text);

}  // namespace quenlow
