/*
 * Checks hexadecimal encoding and decoding and the two kinds of key built on them, against a
 * published vector or an exact error text. The decoding errors are pinned first because both key
 * parsers are expected to pass them on unchanged. One known seed and its public key, tried in
 * lower and upper case, drive the signing-key and server-key tests, so a fault in derivation or
 * case handling shows against a known answer. The refusal tables pair a text with one error, which
 * also fixes which check answers first when several could.
 */
#include "trust/keys.h"

#include <gtest/gtest.h>

#include <string>

#include "trust/hex.h"

namespace quenlow {
namespace {

// RFC 8032, section 7.1, test 1.
constexpr const char* kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kRfcPublic =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Takes the text by value, so the caller's string stays as it was. The cast to unsigned char is
// needed because std::toupper is undefined for negative character values. Digits pass through:
// "9d61" becomes "9D61".
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(HexTest, EncodesLowerCaseHighNibbleFirst) {
  // 0x0f must give "0f" and 0xa0 must give "a0": these bytes reveal a lost leading zero or swapped
  // nibbles, which 0x00 and 0xff would hide.
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(HexEncode(bytes), "000fa0ff5c");
  EXPECT_EQ(HexEncodeSecret(bytes).view(), "000fa0ff5c");
  EXPECT_EQ(HexEncode({}), "");
}

TEST(HexTest, DecodesFixedLengthInEitherCase) {
  // The second argument counts characters, not bytes: 8 digits decode to 4 bytes.
  auto bytes = HexDecodeFixed("00Ff5cA0", 8);
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0x00, 0xff, 0x5c, 0xa0}));
}

TEST(HexTest, DecodeErrorsInOrder) {
  // One digit short of the 64 requested below, so adding one character reaches the right length
  // and adding two overshoots it to 65.
  const std::string digits63(63, 'a');
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {digits63, "expected 64 hexadecimal characters"},
      {digits63 + "ab", "expected 64 hexadecimal characters"},
      {"", "expected 64 hexadecimal characters"},
      {digits63 + "g", "invalid hexadecimal character"},
      {"g" + digits63 + "00", "expected 64 hexadecimal characters"},  // length first
      {digits63 + " ", "invalid hexadecimal character"},
      {" " + digits63, "invalid hexadecimal character"},
      {digits63 + "\xC3\xA9", "invalid hexadecimal character"},  // 64 characters, 65 bytes
      {"0x" + std::string(62, '0'), "invalid hexadecimal character"},
  };
  for (const auto& c : cases) {
    auto bytes = HexDecodeFixed(c.text, 64);
    ASSERT_FALSE(bytes.has_value()) << c.text;
    EXPECT_EQ(bytes.error(), c.error) << c.text;
  }
  // The number in the message follows the requested length, here 4 instead of 64.
  EXPECT_EQ(HexDecodeFixed("abc", 4).error(), "expected 4 hexadecimal characters");
}

TEST(AgentSigningKeyTest, DerivesThePublicKeyFromTheSeed) {
  for (const std::string& seed : {std::string(kRfcSeed), Upper(kRfcSeed)}) {
    auto key = AgentSigningKey::FromSeedHex(seed);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->PublicKeyHex(), kRfcPublic);
    // The seed is reported in lower case even when it was given in upper case.
    EXPECT_EQ(key->SeedHex().view(), kRfcSeed);
  }
}

TEST(AgentSigningKeyTest, SeedErrorsAreTheHexErrorsAndQuoteNothing) {
  // 64 characters of which only the last, "z", is not a digit. Dropping the first character leaves
  // 63 with the "z" still there, so the second error below shows that length is checked before
  // digits.
  const std::string secret_like =
      "5ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ec7e75ecz";
  auto bad_digit = AgentSigningKey::FromSeedHex(secret_like);
  ASSERT_FALSE(bad_digit.has_value());
  EXPECT_EQ(bad_digit.error(), "invalid hexadecimal character");
  auto short_seed = AgentSigningKey::FromSeedHex(secret_like.substr(1));
  ASSERT_FALSE(short_seed.has_value());
  EXPECT_EQ(short_seed.error(), "expected 64 hexadecimal characters");
}

TEST(AgentSigningKeyTest, GeneratesDistinctKeysThatRoundTripThroughTheSeed) {
  auto first = AgentSigningKey::Generate();
  auto second = AgentSigningKey::Generate();
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_NE(first->SeedHex(), second->SeedHex());
  EXPECT_NE(first->PublicKeyHex(), second->PublicKeyHex());
  // The seed is the whole state of a key: rebuilding from its text must give the same public key.
  // The local string keeps the characters alive while their view is parsed.
  const SecretString seed = first->SeedHex();
  EXPECT_EQ(seed.size(), 64u);
  auto again = AgentSigningKey::FromSeedHex(seed.view());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->PublicKeyHex(), first->PublicKeyHex());
  EXPECT_EQ(first->PublicKeyHex().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(ServerKeyTest, AcceptsEitherCaseAndReportsLowerCase) {
  for (const std::string& text : {std::string(kRfcPublic), Upper(kRfcPublic)}) {
    auto key = ParseServerKey(text);
    ASSERT_TRUE(key.has_value()) << key.error();
    EXPECT_EQ(key->Hex(), kRfcPublic);
  }
}

TEST(ServerKeyTest, RefusesMalformedInvalidAndWeakKeys) {
  // Thirty 0xff bytes, the middle of encodings near the field prime p = 2^255 - 19. The bytes are
  // little-endian, so p itself is "ed", these thirty, then "7f"; "ec" in front makes p - 1 and
  // "f0" makes p + 3. The top bit of the last byte is the sign of x, which turns "7f" into "ff".
  const std::string ff30 = std::string(60, 'f');
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {std::string(kRfcPublic) + "\n", "expected 64 hexadecimal characters"},
      {std::string(kRfcPublic).substr(1), "expected 64 hexadecimal characters"},
      {std::string(kRfcPublic).substr(1) + "g", "invalid hexadecimal character"},
      // y = 2 is not the y of any curve point.
      {"02" + std::string(62, '0'), "server job-signing public key is invalid"},
      // y = p + 7 reduces to 7, not a curve point either.
      {"f4" + ff30 + "7f", "server job-signing public key is invalid"},
      // y = p + 3 reduces to a point of large order, but RFC 8032 refuses to
      // decode y >= p (and libsodium's verifier refuses the key).
      {"f0" + ff30 + "7f", "server job-signing public key is invalid"},
      // The eight points of small order, in their canonical encodings...
      {"01" + std::string(62, '0'), "server job-signing public key is weak"},
      {"ec" + ff30 + "7f", "server job-signing public key is weak"},
      {std::string(64, '0'), "server job-signing public key is weak"},
      {std::string(62, '0') + "80", "server job-signing public key is weak"},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a",
       "server job-signing public key is weak"},
      {"c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
       "server job-signing public key is weak"},
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc05",
       "server job-signing public key is weak"},
      {"26e8958fc2b227b045c3f489f2ef98f0d5dfac05d3c63339b13802886d53fc85",
       "server job-signing public key is weak"},
      // ...and non-canonical ones: x = 0 with the sign bit set, y = p, y = p + 1.
      {"01" + std::string(60, '0') + "80", "server job-signing public key is weak"},
      {"ec" + ff30 + "ff", "server job-signing public key is weak"},
      {"ed" + ff30 + "7f", "server job-signing public key is weak"},
      {"ee" + ff30 + "7f", "server job-signing public key is weak"},
  };
  // Only a text of 64 digits gets as far as the curve checks. A non-canonical y is reported as
  // weak when it reduces to a small-order point (y = p reduces to 0) and as invalid otherwise (y =
  // p + 3), so swapping those two checks would change the errors expected here.
  for (const auto& c : cases) {
    auto key = ParseServerKey(c.text);
    ASSERT_FALSE(key.has_value()) << c.text;
    EXPECT_EQ(key.error(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace quenlow
