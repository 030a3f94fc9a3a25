#include "trust/ed25519_verify.h"

#include <sodium.h>

namespace quenlow::trust_internal {

bool VerifyEd25519Strict(std::span<const std::uint8_t> message, const Ed25519Signature& signature,
                         const Ed25519PublicKey& key) {
  // libsodium 1.0.18 (built without ED25519_COMPAT) is the strict verifier:
  // it refuses S >= L, a small-order R, a small-order or non-canonical key,
  // hashes R || A || M reduced modulo L, and compares the encoding of
  // [S]B - [k]A with R byte for byte, so an R that is not a canonical point
  // encoding fails too. The tests hold it to Wycheproof and
  // ed25519-speccheck.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.bytes().data()) == 0;
}

}  // namespace quenlow::trust_internal
