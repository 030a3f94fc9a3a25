#pragma once

// Ed25519 keys (RFC 8032, pure Ed25519): the agent's own signing key, whose
// 32-byte seed is its stored form, and the control plane's job-signing
// public key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace quenlow {

enum class SigningDomain;

inline constexpr std::size_t kEd25519SeedBytes = 32;
inline constexpr std::size_t kEd25519PublicKeyBytes = 32;
inline constexpr std::size_t kEd25519SignatureBytes = 64;

// R then S (RFC 8032).
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureBytes>;

// An Ed25519 public key in its RFC 8032 encoding, checked when it was made:
// a canonical encoding of a curve point that is not of small order.
class Ed25519PublicKey {
 public:
  const std::array<std::uint8_t, kEd25519PublicKeyBytes>& bytes() const { return bytes_; }
  // 64 lower-case hexadecimal digits.
  std::string Hex() const;

  friend bool operator==(const Ed25519PublicKey&, const Ed25519PublicKey&) = default;

 private:
  friend class AgentSigningKey;
  friend Result<Ed25519PublicKey> ParseServerKey(std::string_view text);
  explicit Ed25519PublicKey(const std::array<std::uint8_t, kEd25519PublicKeyBytes>& bytes)
      : bytes_(bytes) {}

  std::array<std::uint8_t, kEd25519PublicKeyBytes> bytes_;
};

// The agent's signing key. The seed (and the expanded secret key) live only
// in wiping memory; nothing of them appears in any error text.
class AgentSigningKey {
 public:
  // 32 bytes from the operating system's cryptographic random source are
  // the seed. Fails only when libsodium cannot start.
  static Result<AgentSigningKey> Generate();
  // The seed from 64 hexadecimal digits (either case); the errors are those
  // of HexDecodeFixedInto ("expected 64 hexadecimal characters", "invalid
  // hexadecimal character").
  static Result<AgentSigningKey> FromSeedHex(std::string_view text);

  const Ed25519PublicKey& public_key() const { return public_key_; }
  // 64 lower-case hexadecimal digits of the public key.
  std::string PublicKeyHex() const { return public_key_.Hex(); }
  // 64 lower-case hexadecimal digits of the seed (the stored form).
  SecretString SeedHex() const;

 private:
  friend std::string SignHex(SigningDomain domain, std::string_view canonical_body,
                             const AgentSigningKey& key);
  AgentSigningKey(SecretBytes secret_key, const Ed25519PublicKey& public_key)
      : secret_key_(std::move(secret_key)), public_key_(public_key) {}
  static Result<AgentSigningKey> FromSeed(const SecretBytes& seed);

  // libsodium's 64-byte secret key: the seed followed by the public key.
  SecretBytes secret_key_;
  Ed25519PublicKey public_key_;
};

// The control plane's job-signing key from its 64 hexadecimal digits (either
// case; the caller trims a key file's white space first). Errors in order:
// the hexadecimal errors, "server job-signing public key is invalid" (not
// the encoding of a curve point), "server job-signing public key is weak"
// (a point of small order: eight times it is the identity).
Result<Ed25519PublicKey> ParseServerKey(std::string_view text);

}  // namespace quenlow
