/*
 * Checks how a body becomes a signature and when a signature is refused. The signed message is a
 * domain tag, a zero byte and the body; one test rebuilds it by hand with libsodium, and others
 * vary the domain, body, key or signature to see verification fail. A fixed seed makes signatures
 * repeatable, so they can be compared as text. JSON values are first turned into canonical text
 * and then signed the same way, and the last test fixes the one accepted spelling of a signature.
 */
#include "trust/signing.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "trust/canonical_json.h"
#include "trust/hex.h"

namespace quenlow {
namespace {

using json = nlohmann::json;

constexpr const char* kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// The cross-domain test runs over every pair from this list, 25 for five entries. A domain left
// out of it would not be checked against the others.
constexpr SigningDomain kAllDomains[] = {
    SigningDomain::kAgentEnroll, SigningDomain::kAgentEnrollConfirm, SigningDomain::kAgentSync,
    SigningDomain::kAgentRenew, SigningDomain::kJob};

// Dereferences without a check, which relies on kSeed being well formed. Each call builds a
// separate key object from the same seed.
AgentSigningKey TestKey() { return *AgentSigningKey::FromSeedHex(kSeed); }

// Meant for text that SignHex has just produced: a text that does not parse would leave nothing to
// dereference.
Ed25519Signature Decode(const std::string& hex) { return *ParseSignatureHex(hex); }

TEST(SigningTest, DomainTags) {
  // The tags are part of the signed bytes, so changing one would make signatures made under the
  // old tag fail.
  EXPECT_EQ(SigningDomainTag(SigningDomain::kAgentEnroll), "QLW-AGENT-ENROLL");
  EXPECT_EQ(SigningDomainTag(SigningDomain::kAgentEnrollConfirm), "QLW-AGENT-ENROLL-CONFIRM");
  EXPECT_EQ(SigningDomainTag(SigningDomain::kAgentSync), "QLW-AGENT-SYNC");
  EXPECT_EQ(SigningDomainTag(SigningDomain::kAgentRenew), "QLW-AGENT-RENEW");
  EXPECT_EQ(SigningDomainTag(SigningDomain::kJob), "QLW-JOB");
}

TEST(SigningTest, SignsTagZeroByteAndBodyExactly) {
  const AgentSigningKey key = TestKey();
  const std::string body = R"({"a":1})";
  // The zero is appended as a character, because a zero written inside the literal would end the C
  // string there and drop whatever follows.
  const std::string message = std::string("QLW-AGENT-SYNC") + '\0' + body;
  // 14 bytes of tag, 1 separator and 7 of body make 22; a lost zero byte would show here.
  ASSERT_EQ(message.size(), 14u + 1u + body.size());
  auto seed = HexDecodeFixed(kSeed, 64);
  ASSERT_TRUE(seed.has_value());
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  // The key pair comes straight from libsodium, so the expected signature does not depend on the
  // key class being tested.
  crypto_sign_seed_keypair(public_key, secret_key, seed->data());
  Ed25519Signature expected;
  // The null argument declines the signature length, which is fixed at 64 bytes; in hexadecimal
  // that gives the 128 characters checked below.
  crypto_sign_detached(expected.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_key);
  const std::string signature = SignHex(SigningDomain::kAgentSync, body, key);
  EXPECT_EQ(signature, HexEncode(expected));
  EXPECT_EQ(signature.size(), 128u);
  EXPECT_EQ(signature.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(SigningTest, SigningIsDeterministic) {
  const AgentSigningKey key = TestKey();
  const std::string first = SignHex(SigningDomain::kAgentRenew, "{}", key);
  // A second key object from the same seed must give the same text: Ed25519 derives its nonce from
  // the key and the message, not from random data.
  EXPECT_EQ(first, SignHex(SigningDomain::kAgentRenew, "{}", TestKey()));
  EXPECT_NE(first, SignHex(SigningDomain::kAgentRenew, "[]", key));
}

TEST(SigningTest, SignaturesVerifyOnlyUnderTheirOwnDomain) {
  const AgentSigningKey key = TestKey();
  const std::string body = R"({"events":[],"heartbeat":{}})";
  for (SigningDomain signed_under : kAllDomains) {
    // Signed once for each domain, then checked under all five: of the 25 combinations only the
    // five matching ones may verify.
    const Ed25519Signature signature = Decode(SignHex(signed_under, body, key));
    for (SigningDomain checked_under : kAllDomains) {
      EXPECT_EQ(VerifyStrict(checked_under, body, signature, key.public_key()),
                signed_under == checked_under)
          << SigningDomainTag(signed_under) << " checked as " << SigningDomainTag(checked_under);
    }
  }
}

TEST(SigningTest, TheZeroByteEndsTheTag) {
  // Without the separator, "QLW-AGENT-ENROLL" + "-CONFIRM..." would be the
  // same bytes as "QLW-AGENT-ENROLL-CONFIRM" + "...".
  const AgentSigningKey key = TestKey();
  // The signed bytes are "QLW-AGENT-ENROLL", zero, "-CONFIRM", zero, "{}". The check below builds
  // "QLW-AGENT-ENROLL-CONFIRM", zero, "{}", which differs only by the first zero, so that byte
  // alone makes this fail.
  const Ed25519Signature signature =
      Decode(SignHex(SigningDomain::kAgentEnroll, std::string("-CONFIRM") + '\0' + "{}", key));
  EXPECT_FALSE(VerifyStrict(SigningDomain::kAgentEnrollConfirm, "{}", signature, key.public_key()));
}

TEST(SigningTest, VerificationFailsForAnyChange) {
  const AgentSigningKey key = TestKey();
  const std::string body = R"({"id":"job-1","verb":"collect_inventory"})";
  const Ed25519Signature signature = Decode(SignHex(SigningDomain::kJob, body, key));
  // The unchanged signature has to verify first; otherwise the refusals below would prove nothing.
  ASSERT_TRUE(VerifyStrict(SigningDomain::kJob, body, signature, key.public_key()));

  EXPECT_FALSE(VerifyStrict(SigningDomain::kJob, body + " ", signature, key.public_key()));
  // Each change starts from a fresh copy of the good signature. Byte 10 lies in the first half,
  // the encoded point R; the scalar S is in the second half and is altered further down.
  Ed25519Signature flipped = signature;
  flipped[10] ^= 1;
  EXPECT_FALSE(VerifyStrict(SigningDomain::kJob, body, flipped, key.public_key()));
  const AgentSigningKey other = *AgentSigningKey::Generate();
  EXPECT_FALSE(VerifyStrict(SigningDomain::kJob, body, signature, other.public_key()));

  // S + L is the same scalar modulo L but not canonical: refused.
  static constexpr std::uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                              0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // Adds L to S, which fills bytes 32 to 63 with the lowest byte first. The sum goes byte by byte
  // with a carry: 0xf0 + 0xed is 0x1dd, so 0xdd is stored and 1 moves on to the next byte.
  Ed25519Signature malleated = signature;
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = malleated[32 + i] + kOrder[i] + carry;
    malleated[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  // S is below L and L is just over 2^252, so the sum stays under 2^254 and fits the 32 bytes. A
  // carry left over would mean the number tested is no longer S + L.
  ASSERT_EQ(carry, 0u);
  EXPECT_FALSE(VerifyStrict(SigningDomain::kJob, body, malleated, key.public_key()));
}

TEST(SigningTest, SignBodyHexRunsThePipeline) {
  const AgentSigningKey key = TestKey();
  const json body = {{"b", 1}, {"a", "x"}};
  auto signature = SignBodyHex(SigningDomain::kAgentSync, body, key);
  ASSERT_TRUE(signature.has_value()) << signature.error();
  // Signing the value must equal signing its canonical text by hand, with sorted names and no
  // spaces.
  EXPECT_EQ(*signature, SignHex(SigningDomain::kAgentSync, R"({"a":"x","b":1})", key));

  // 1e300 is far beyond 2^53, up to which a double holds every integer exactly. The error from
  // making the canonical text comes back as it is and no signature is produced.
  auto refused = SignBodyHex(SigningDomain::kAgentSync, json{{"n", 1e300}}, key);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "signed integer exceeds the RFC 8785 exact range");
}

TEST(SigningTest, SignatureTextIsExactly128LowerCaseDigits) {
  const std::string valid = SignHex(SigningDomain::kJob, "{}", TestKey());
  ASSERT_TRUE(ParseSignatureHex(valid).has_value());
  std::string upper = valid;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A signature made of decimal digits alone would look the same in upper case, and the next check
  // would then fail for no good reason.
  ASSERT_NE(upper, valid);
  EXPECT_FALSE(ParseSignatureHex(upper).has_value());
  // The lengths tried are 127 and 129. The "g" case is brought back to 128, so only the bad digit
  // can be the cause there.
  EXPECT_FALSE(ParseSignatureHex(valid.substr(1)).has_value());
  EXPECT_FALSE(ParseSignatureHex(valid + "0").has_value());
  EXPECT_FALSE(ParseSignatureHex(valid.substr(1) + "g").has_value());
  EXPECT_FALSE(ParseSignatureHex("").has_value());
}

}  // namespace
}  // namespace quenlow
