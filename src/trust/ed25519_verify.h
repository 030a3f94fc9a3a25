#pragma once

// Strict Ed25519 verification of a raw message. Production code verifies
// domain-separated messages through VerifyStrict (signing.h); the public
// test suites sign raw messages and come here.

#include <cstdint>
#include <span>

#include "trust/keys.h"

namespace quenlow::trust_internal {

bool VerifyEd25519Strict(std::span<const std::uint8_t> message, const Ed25519Signature& signature,
                         const Ed25519PublicKey& key);

}  // namespace quenlow::trust_internal
