// The public RFC 8785 test data: the reference inputs with their canonical
// outputs, and the ECMAScript number serialisation file.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_support.h"
#include "trust/canonical_json.h"
#include "trust/strict_json.h"

namespace quenlow {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// The reference texts come in pairs of files with the same name under input and output, and each
// pair goes through strict parsing, plain encoding and the signed-body pipeline. A machine without
// the data skips the test instead of failing it.
TEST(CanonicalJsonSuiteTest, ReferenceInputsGiveTheReferenceOutputs) {
  auto dir = testing::SharedTestData("rfc8785");
  if (!dir) GTEST_SKIP() << "rfc8785 test data not present";
  int compared = 0;
  for (const auto& entry : fs::directory_iterator(*dir / "input")) {
    const fs::path expected_file = *dir / "output" / entry.path().filename();
    ASSERT_TRUE(fs::exists(expected_file)) << expected_file;
    auto input = ParseStrictJson(testing::ReadWholeFile(entry.path()));
    ASSERT_TRUE(input.has_value()) << entry.path() << ": " << input.error();
    const std::string expected = testing::ReadWholeFile(expected_file);
    auto canonical = CanonicalJson::Encode(*input);
    ASSERT_TRUE(canonical.has_value()) << entry.path() << ": " << canonical.error();
    EXPECT_EQ(*canonical, expected) << entry.path();
    // The signed-body pipeline gives the same bytes, except where the
    // exact-range rule refuses a number (1E30 in values.json).
    auto signed_body = CanonicalJson::SignedBody(*input);
    // Encode has already succeeded on this file above, so the refusal comes from the signed-body
    // range rule and not from the number writer.
    if (entry.path().filename() == "values.json") {
      ASSERT_FALSE(signed_body.has_value());
      EXPECT_EQ(signed_body.error(), "signed integer exceeds the RFC 8785 exact range");
    } else {
      ASSERT_TRUE(signed_body.has_value()) << entry.path() << ": " << signed_body.error();
      EXPECT_EQ(signed_body->view(), expected) << entry.path();
    }
    ++compared;
  }
  // Without this count, an empty or partly copied input directory would pass with little or
  // nothing compared.
  EXPECT_EQ(compared, 6);
}

TEST(CanonicalJsonSuiteTest, EcmaScriptNumberFile) {
  auto dir = testing::SharedTestData("rfc8785");
  if (!dir) GTEST_SKIP() << "rfc8785 test data not present";
  std::ifstream lines(*dir / "es6testfile_10000.txt");
  ASSERT_TRUE(lines.is_open());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    const std::size_t comma = line.find(',');
    ASSERT_NE(comma, std::string::npos) << line;
    // Each line is the hexadecimal bit pattern of a double, a comma, then the expected text. For
    // example 3ff0000000000000 becomes the double 1.0, which must be written as 1. Going through
    // the bits avoids a decimal parse that could itself round.
    const std::uint64_t bits = std::stoull(line.substr(0, comma), nullptr, 16);
    const double value = std::bit_cast<double>(bits);
    auto text = CanonicalJson::Encode(json(value));
    ASSERT_TRUE(text.has_value()) << line;
    EXPECT_EQ(*text, line.substr(comma + 1)) << line;
    ++count;
  }
  // A truncated file would end the loop early without a mismatch, so the number of lines is pinned
  // too.
  EXPECT_EQ(count, 10000);
}

}  // namespace
}  // namespace quenlow
