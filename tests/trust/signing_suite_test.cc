// Public Ed25519 suites: Wycheproof's verification cases and the edge cases
// of ed25519-speccheck, checked through key parsing and strict verification.

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "trust/ed25519_verify.h"
#include "trust/hex.h"
#include "trust/keys.h"
#include "trust/signing.h"
#include "trust/strict_json.h"

namespace quenlow {
namespace {

using json = nlohmann::json;

// The suites sign raw messages, without a domain tag: they go to the strict
// verifier underneath VerifyStrict.
bool VerifyRawMessage(const std::vector<std::uint8_t>& message, const std::string& signature_hex,
                      const Ed25519PublicKey& key) {
  // Wycheproof has signatures of the wrong length; they can never verify.
  auto signature = ParseSignatureHex(signature_hex);
  // A signature that does not parse counts as a failed verification, not as a test error, and the
  // return keeps the dereference below from touching an absent value.
  if (!signature.has_value()) return false;
  return trust_internal::VerifyEd25519Strict(message, *signature, key);
}

TEST(SigningSuiteTest, Wycheproof) {
  auto dir = testing::SharedTestData("wycheproof");
  // Without the data the test is reported as skipped, so the exact totals at the end are not
  // compared.
  if (!dir) GTEST_SKIP() << "wycheproof not present";
  auto suite = ParseStrictJson(testing::ReadWholeFile(*dir / "ed25519_test.json"));
  ASSERT_TRUE(suite.has_value()) << suite.error();
  // Counted so that the loops cannot pass by doing nothing: a missing "testGroups" member would
  // read as null and be iterated zero times.
  int valid = 0;
  int invalid = 0;
  for (const json& group : (*suite)["testGroups"]) {
    // Parsed once for the group. A refusal is not yet a failure here, since each test in the group
    // decides whether it may happen.
    auto key = ParseServerKey(group["publicKey"]["pk"].get<std::string>());
    for (const json& test : group["tests"]) {
      const std::string result = test["result"];
      const int id = test["tcId"];
      const bool expect_valid = result == "valid";
      // Counted before the continue below, so tests under a refused key are in the totals too.
      expect_valid ? ++valid : ++invalid;
      // Refusing the key is a correct outcome only for tests that expect no valid signature. The
      // error is read only when the assertion fails, which is when there is one.
      ASSERT_TRUE(key.has_value() || !expect_valid) << id << ": " << key.error();
      if (!key.has_value()) continue;
      const std::string msg_hex = test["msg"];
      const std::string sig_hex = test["sig"];
      // Passing the text's own length leaves only the digits to be checked; an empty message asks
      // for zero characters.
      auto message = HexDecodeFixed(msg_hex, msg_hex.size());
      ASSERT_TRUE(message.has_value());
      EXPECT_EQ(VerifyRawMessage(*message, sig_hex, *key), expect_valid)
          << "tcId " << id << " (" << test["comment"].get<std::string>() << ")";
    }
  }
  // These totals belong to one edition of the data, 151 tests in all, and must change with it.
  EXPECT_EQ(valid, 88);
  EXPECT_EQ(invalid, 63);
}

TEST(SigningSuiteTest, SpeccheckOnlyCase3Verifies) {
  auto dir = testing::SharedTestData("ed25519-speccheck");
  if (!dir) GTEST_SKIP() << "ed25519-speccheck not present";
  auto cases = ParseStrictJson(testing::ReadWholeFile(*dir / "cases.json"));
  ASSERT_TRUE(cases.has_value()) << cases.error();
  // The case numbers used below are positions in this array, so its size is pinned first.
  ASSERT_EQ(cases->size(), 12u);
  for (std::size_t i = 0; i < cases->size(); ++i) {
    const json& c = (*cases)[i];
    auto key = ParseServerKey(c["pub_key"].get<std::string>());
    // The cases whose public key has small order. Key parsing must stop them, so they never reach
    // the strict verifier in this test.
    const bool small_order_key = i == 0 || i == 1 || i == 10 || i == 11;
    const std::string msg_hex = c["message"];
    auto message = HexDecodeFixed(msg_hex, msg_hex.size());
    ASSERT_TRUE(message.has_value());
    if (small_order_key) {
      ASSERT_FALSE(key.has_value()) << "case " << i;
      EXPECT_EQ(key.error(), "server job-signing public key is weak") << "case " << i;
      // The verifier itself would refuse them too.
      auto raw_key = HexDecodeFixed(c["pub_key"].get<std::string>(), 64);
      // With no parsed key to use, the raw bytes go straight to libsodium, whose function returns
      // 0 for a good signature; any other result is a refusal.
      auto signature = ParseSignatureHex(c["signature"].get<std::string>());
      ASSERT_TRUE(raw_key.has_value() && signature.has_value());
      EXPECT_NE(crypto_sign_verify_detached(signature->data(), message->data(), message->size(),
                                            raw_key->data()),
                0)
          << "case " << i;
      continue;
    }
    ASSERT_TRUE(key.has_value()) << "case " << i << ": " << key.error();
    // Case 3 must verify, and the other seven with an accepted key must fail in the verifier
    // itself.
    EXPECT_EQ(VerifyRawMessage(*message, c["signature"], *key), i == 3) << "case " << i;
  }
}

}  // namespace
}  // namespace quenlow
