#include "trust/keys.h"

#include <sodium.h>

#include <algorithm>

#include "trust/hex.h"
#include "trust/sodium_ready.h"

namespace quenlow {
namespace {

using PointBytes = std::array<std::uint8_t, kEd25519PublicKeyBytes>;

// The encoding of the neutral element (x = 0, y = 1).
constexpr PointBytes kIdentity = {1};

// True when the y coordinate (the encoding without its sign bit) is below
// the field prime p = 2^255 - 19; RFC 8032 refuses to decode y >= p.
bool HasCanonicalY(const PointBytes& point) {
  if ((point[31] & 0x7F) != 0x7F) return true;
  for (std::size_t i = 1; i < 31; ++i) {
    if (point[i] != 0xFF) return true;
  }
  return point[0] < 0xED;
}

}  // namespace

std::string Ed25519PublicKey::Hex() const { return HexEncode(bytes_); }

Result<AgentSigningKey> AgentSigningKey::FromSeed(const SecretBytes& seed) {
  RETURN_IF_ERROR(trust_internal::EnsureSodium());
  SecretBytes secret_key(crypto_sign_SECRETKEYBYTES);
  PointBytes public_key;
  crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
  return AgentSigningKey(std::move(secret_key), Ed25519PublicKey(public_key));
}

Result<AgentSigningKey> AgentSigningKey::Generate() {
  RETURN_IF_ERROR(trust_internal::EnsureSodium());
  SecretBytes seed(kEd25519SeedBytes);
  randombytes_buf(seed.data(), seed.size());
  return FromSeed(seed);
}

Result<AgentSigningKey> AgentSigningKey::FromSeedHex(std::string_view text) {
  SecretBytes seed(kEd25519SeedBytes);
  RETURN_IF_ERROR(HexDecodeFixedInto(text, std::span(seed.data(), seed.size())));
  return FromSeed(seed);
}

SecretString AgentSigningKey::SeedHex() const {
  return HexEncodeSecret(secret_key_.bytes().first(kEd25519SeedBytes));
}

Result<Ed25519PublicKey> ParseServerKey(std::string_view text) {
  PointBytes point;
  RETURN_IF_ERROR(HexDecodeFixedInto(text, point));
  RETURN_IF_ERROR(trust_internal::EnsureSodium());
  constexpr const char* kInvalid = "server job-signing public key is invalid";
  // libsodium's point addition decodes both operands and fails when one is
  // not on the curve; three doublings give 8P.
  PointBytes multiple;
  if (crypto_core_ed25519_add(multiple.data(), point.data(), point.data()) != 0) {
    return Err(kInvalid);
  }
  for (int doubling = 1; doubling < 3; ++doubling) {
    if (crypto_core_ed25519_add(multiple.data(), multiple.data(), multiple.data()) != 0) {
      return Err(kInvalid);
    }
  }
  if (multiple == kIdentity) return Err("server job-signing public key is weak");
  // libsodium's decoder also takes y >= p (reducing it); the verifier would
  // then refuse every signature under the key, so refuse the key now. Every
  // small-order encoding was caught above as weak.
  if (!HasCanonicalY(point)) return Err(kInvalid);
  return Ed25519PublicKey(point);
}

}  // namespace quenlow
