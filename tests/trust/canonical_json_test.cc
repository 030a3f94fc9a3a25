/*
 * Pins the exact bytes and error texts of the canonical JSON encoder, and of the two range checks
 * and the signed-body pipeline that go with it. Most encoding tests build a json value, pass it
 * through the Canonical helper and compare the result with a literal. The range checks walk a
 * value without writing it, while SignedBody encodes, reads its own text back and applies the
 * range rule to what was read. Because of that order, the wording of an error shows which stage
 * refused the value. The last tests cover sizes and depths where buffer growth or recursion could
 * matter, and the round trip through the strict reader.
 */
#include "trust/canonical_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "trust/strict_json.h"

namespace quenlow {
namespace {

using json = nlohmann::json;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Returns an empty string after recording a failure, so the caller goes on to a failing comparison
// instead of dereferencing an error. No JSON text is empty, so this cannot match an expected value
// by chance.
std::string Canonical(const json& value) {
  auto encoded = CanonicalJson::Encode(value);
  EXPECT_TRUE(encoded.has_value()) << encoded.error();
  return encoded.has_value() ? *encoded : std::string();
}

// The json type already keeps its members in byte order, so these ASCII names fix the format but
// cannot tell byte order from UTF-16 order; the next test does that. The empty name sorts first.
TEST(CanonicalJsonTest, SortsMembersAndWritesNoWhiteSpace) {
  EXPECT_EQ(Canonical(json::parse(R"({"b":1,"a":2})")), R"({"a":2,"b":1})");
  EXPECT_EQ(Canonical(json::parse(R"({ "z" : [ 1 , { "y" : null , "x" : true } ] , "": false })")),
            R"({"":false,"z":[1,{"x":true,"y":null}]})");
  EXPECT_EQ(Canonical(json::object()), "{}");
  EXPECT_EQ(Canonical(json::array()), "[]");
  EXPECT_EQ(Canonical(json::parse(R"([{},[],[[]],{"a":{}}])")), R"([{},[],[[]],{"a":{}}])");
}

TEST(CanonicalJsonTest, SortsNamesByUtf16CodeUnits) {
  // U+1F600 is D83D DE00 in UTF-16, so it sorts before U+FB01 although its
  // code point (and its UTF-8 bytes) are larger.
  const std::string grinning = "\xF0\x9F\x98\x80";
  // In UTF-8 the ligature starts with EF and the emoji with F0, so a plain byte comparison would
  // put the ligature first. By code units D83D is below FB01, which gives the opposite order.
  const std::string ligature = "\xEF\xAC\x81";
  // The first code units are FB01, D83D, 007A and 00E9, so the expected order is z, é, emoji,
  // ligature.
  json value = {{ligature, 1}, {grinning, 2}, {"z", 3}, {"\xC3\xA9", 4}};
  EXPECT_EQ(Canonical(value),
            "{\"z\":3,\"\xC3\xA9\":4,\"" + grinning + "\":2,\"" + ligature + "\":1}");
  // A proper prefix comes first.
  EXPECT_EQ(Canonical(json{{"ab", 1}, {"a", 2}, {ligature + "x", 3}, {ligature, 4}}),
            "{\"a\":2,\"ab\":1,\"" + ligature + "\":4,\"" + ligature + "x\":3}");
}

// The slash, DEL (7F) and non-ASCII characters must come out as their raw bytes, and the
// hexadecimal digits of an escape are lower case. Any other choice would still be valid JSON but
// would change the canonical bytes.
TEST(CanonicalJsonTest, EscapesOnlyQuoteBackslashAndControlCharacters) {
  EXPECT_EQ(Canonical("a\nb"), R"("a\nb")");
  EXPECT_EQ(Canonical("\x1f"), R"("\u001f")");
  EXPECT_EQ(Canonical("/"), R"("/")");
  EXPECT_EQ(Canonical("\"\\\b\t\n\f\r\x7f\xC3\xA9\xE2\x82\xAC"),
            "\"\\\"\\\\\\b\\t\\n\\f\\r\x7f\xC3\xA9\xE2\x82\xAC\"");
  std::string controls;
  std::string expected = "\"";
  const char* short_escapes[32] = {};
  short_escapes['\b'] = "\\b";
  short_escapes['\t'] = "\\t";
  short_escapes['\n'] = "\\n";
  short_escapes['\f'] = "\\f";
  short_escapes['\r'] = "\\r";
  for (int c = 0; c < 0x20; ++c) {
    // The first character is NUL, so the string must be carried by its length; a C string would
    // end there.
    controls.push_back(static_cast<char>(c));
    if (short_escapes[c] != nullptr) {
      expected += short_escapes[c];
    } else {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      expected += escape;
    }
  }
  EXPECT_EQ(Canonical(controls), expected + "\"");
}

TEST(CanonicalJsonTest, RefusesMalformedUtf8InStringsAndNames) {
  // The json type stores strings unchecked, so these bytes reach the encoder. They are a byte that
  // never occurs in UTF-8, a sequence cut short, an encoded surrogate (D800), an overlong slash,
  // and the same kind of damage in member names, including a stray continuation byte.
  for (const json& value : {json("\xFF"), json("a\xC3"), json("\xED\xA0\x80"), json("\xC0\xAF"),
                            json{{"\xFF", 1}}, json{{"a\x80", 1}}}) {
    auto encoded = CanonicalJson::Encode(value);
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error(), "string is not valid UTF-8");
  }
}

// Integers are written through the nearest double, so UINT64_MAX rounds to 2^64 and appears as its
// shortest round-trip digits padded with zeros. The pairs 1e20 and 1e21, and 0.000001 and 1e-7,
// sit on either side of the switch to exponent form. Negative zero loses its sign.
TEST(CanonicalJsonTest, WritesNumbersAsEcmaScriptDoes) {
  struct Case {
    json value;
    const char* text;
  } cases[] = {
      {json(std::uint64_t{9007199254740991}), "9007199254740991"},
      {json(std::int64_t{-9007199254740991}), "-9007199254740991"},
      {json(std::uint64_t{9007199254740993}), "9007199254740992"},  // via the float
      {json(UINT64_MAX), "18446744073709552000"},
      {json(INT64_MIN), "-9223372036854776000"},
      {json(1.5), "1.5"},
      {json(1e-7), "1e-7"},
      {json(0.000001), "0.000001"},
      {json(1e21), "1e+21"},
      {json(1e20), "100000000000000000000"},
      {json(123e18), "123000000000000000000"},
      {json(-0.0), "0"},
      {json(0.1), "0.1"},
      {json(5e-324), "5e-324"},
      {json(1.7976931348623157e308), "1.7976931348623157e+308"},
      {json(-1.25e-10), "-1.25e-10"},
      {json(123456.789), "123456.789"},
      {json(56.0), "56"},
  };
  for (const auto& c : cases) EXPECT_EQ(Canonical(c.value), c.text) << c.text;

  for (double bad : {kNaN, kInfinity, -kInfinity}) {
    // The bad number follows a good one, so the encoder has to give up after it has begun the
    // array.
    auto encoded = CanonicalJson::Encode(json::array({1, bad}));
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error(), "NaN and +/-Infinity are not permitted in JSON");
  }
}

// The accepted range is plus or minus 2^53 - 1, both ends included. A float is held to it when it
// has no fraction: 9007199254740992.0 is refused, while 4503599627370495.5 passes. Doubles of 2^53
// and above have no fraction, so the largest finite double is refused as well. Digits inside a
// string are not a number and pass.
TEST(CanonicalJsonTest, ChecksHaveExactBoundariesAndTexts) {
  struct Case {
    json value;
    bool in_range;
  } cases[] = {
      {json(std::uint64_t{9007199254740991}), true},
      {json(std::uint64_t{9007199254740992}), false},
      {json(UINT64_MAX), false},
      {json(std::int64_t{-9007199254740991}), true},
      {json(std::int64_t{-9007199254740992}), false},
      {json(INT64_MIN), false},
      // A signed integer that happens to be positive is held to the same range.
      {json(std::int64_t{9007199254740991}), true},
      {json(std::int64_t{9007199254740992}), false},
      {json(1.5), true},
      {json(1e-7), true},
      {json(-0.0), true},
      {json(9007199254740991.0), true},
      {json(-9007199254740991.0), true},
      {json(9007199254740992.0), false},
      {json(-9007199254740992.0), false},
      {json(4503599627370495.5), true},  // has a fraction
      {json(1e21), false},
      {json(1.7976931348623157e308), false},
      {json(nullptr), true},
      {json("9007199254740993"), true},
  };
  for (const auto& c : cases) {
    // The value sits one level down, so the checks must descend into members to find it. Both must
    // reach the same verdict and differ just in their error text.
    json body = {{"x", c.value}};
    Status embedded = CanonicalJson::CheckEmbeddedValue(body);
    Status signed_body = CanonicalJson::CheckSignedBody(body);
    EXPECT_EQ(embedded.has_value(), c.in_range) << c.value.dump();
    EXPECT_EQ(signed_body.has_value(), c.in_range) << c.value.dump();
    if (!c.in_range) {
      EXPECT_EQ(embedded.error(), "integer exceeds the RFC 8785 exact range");
      EXPECT_EQ(signed_body.error(), "signed integer exceeds the RFC 8785 exact range");
    }
  }
  for (double bad : {kNaN, kInfinity, -kInfinity}) {
    json body = {{"x", bad}};
    EXPECT_EQ(CanonicalJson::CheckEmbeddedValue(body).error(), "non-finite number");
    EXPECT_EQ(CanonicalJson::CheckSignedBody(body).error(),
              "signed JSON contains a non-finite number");
  }
}

// The checks stop at the first bad number in depth-first order, and the two kinds of failure have
// different texts, so the text shows which number was met first.
TEST(CanonicalJsonTest, ChecksReportTheFirstFailureInTreeOrder) {
  const json too_big = json(std::uint64_t{1} << 60);
  EXPECT_EQ(CanonicalJson::CheckEmbeddedValue(json::array({kNaN, too_big})).error(),
            "non-finite number");
  EXPECT_EQ(CanonicalJson::CheckEmbeddedValue(json::array({too_big, kNaN})).error(),
            "integer exceeds the RFC 8785 exact range");
  // Members are visited in name order and not in the order written here: a comes before b, so the
  // oversized integer nested under a is reported before the NaN.
  EXPECT_EQ(CanonicalJson::CheckEmbeddedValue(json{{"b", kNaN}, {"a", {{"z", too_big}}}}).error(),
            "integer exceeds the RFC 8785 exact range");
  EXPECT_EQ(CanonicalJson::CheckEmbeddedValue(json::array({json::array({kNaN}), too_big})).error(),
            "non-finite number");
}

// A failure to encode carries the prefix "cannot canonicalize signed body", whereas a range
// failure carries none. NaN therefore gives the encoder's message here and not the one
// CheckSignedBody gives for the same value.
TEST(CanonicalJsonTest, SignedBodyPipeline) {
  json body = {{"protocol_version", 1}, {"id", "job-1"}, {"payload", {{"b", 1.5}, {"a", -2}}}};
  auto canonical = CanonicalJson::SignedBody(body);
  ASSERT_TRUE(canonical.has_value()) << canonical.error();
  EXPECT_EQ(canonical->view(), R"({"id":"job-1","payload":{"a":-2,"b":1.5},"protocol_version":1})");
  // For a body within the range, the pipeline adds nothing to the plain encoding and changes
  // nothing in it.
  EXPECT_EQ(canonical->view(), *CanonicalJson::Encode(body));

  struct Case {
    json body;
    const char* error;
  } cases[] = {
      {json{{"n", kNaN}},
       "cannot canonicalize signed body: NaN and +/-Infinity are not permitted in JSON"},
      {json{{"s", "\xFF"}}, "cannot canonicalize signed body: string is not valid UTF-8"},
      {json{{"n", std::uint64_t{9007199254740992}}},
       "signed integer exceeds the RFC 8785 exact range"},
      {json{{"n", std::int64_t{-9007199254740992}}},
       "signed integer exceeds the RFC 8785 exact range"},
      {json{{"n", 1e21}}, "signed integer exceeds the RFC 8785 exact range"},
      // Written as "18446744073709552000", which no 64-bit integer holds: it
      // is read back as a float and fails the range check, not the reading.
      {json{{"n", 18446744073709551616.0}}, "signed integer exceeds the RFC 8785 exact range"},
      {json{{"n", UINT64_MAX}}, "signed integer exceeds the RFC 8785 exact range"},
  };
  for (const auto& c : cases) {
    auto result = CanonicalJson::SignedBody(c.body);
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
}

// Each pass adds an object and an array, so the value ends up 199999 containers deep (1 + 2 *
// 99999). One stack frame per level could exhaust the stack at that depth.
TEST(CanonicalJsonTest, EncodesDeepValuesWithoutRecursion) {
  json root = json::array();
  json* innermost = &root;
  constexpr int kDepth = 100000;
  for (int i = 1; i < kDepth; ++i) {
    innermost->push_back(json::object());
    (*innermost)[0]["k"] = json::array();
    // The pointer stays valid because each array receives a single element and the outer
    // containers are not touched again.
    innermost = &(*innermost)[0]["k"];
  }
  auto encoded = CanonicalJson::Encode(root);
  ASSERT_TRUE(encoded.has_value());
  EXPECT_TRUE(encoded->starts_with(R"([{"k":[{"k":[)"));
  // The range check itself has no depth limit, so the refusal below comes from the read-back step.
  EXPECT_TRUE(CanonicalJson::CheckSignedBody(root).has_value());
  // Reading it back stops at the reader's nesting limit.
  auto signed_body = CanonicalJson::SignedBody(root);
  ASSERT_FALSE(signed_body.has_value());
  EXPECT_EQ(signed_body.error(),
            "cannot validate canonical signed body: nesting deeper than 512 levels");
}

// A large text is written through a buffer that grows to an estimate of the
// whole text once it passes 32 KiB; the estimate leaves escapes out and
// counts floats at their longest, so both a short and a generous estimate
// must still give the exact text. Each element alone is small, so its own
// encoding is the reference.
TEST(CanonicalJsonTest, LargeTextsAreExactWhateverTheEstimate) {
  // One element is 1208 bytes of text: 200 controls at six bytes, three short escapes at two
  // bytes, and the quotes.
  const json escapes(std::string(200, '\x01') + "\"\\\n");    // six bytes out per byte in
  const json floats = json::array({0.5, 1.25, -3.75, 1e-7});  // far shorter than estimated
  const json record = {{"z", escapes}, {"a", floats}, {"m", {{"k", 1}, {"j", nullptr}}}};
  for (const json& element : {escapes, floats, record}) {
    json large = json::array();
    std::string expected = "[";
    for (int i = 0; i < 3000; ++i) {
      large.push_back(element);
      if (i > 0) expected += ',';
      expected += Canonical(element);
    }
    expected += ']';
    // Keeps the test well past the size at which the estimate is used. The floats are the tightest
    // case: 21 bytes each, so 3000 of them with 2999 commas and two brackets make 66001 bytes
    // against 65536. A shorter element or a lower count could trip this.
    ASSERT_GT(expected.size(), 64u * 1024);
    EXPECT_EQ(Canonical(large), expected);
    auto signed_body = CanonicalJson::SignedBody(json{{"v", large}});
    ASSERT_TRUE(signed_body.has_value()) << signed_body.error();
    EXPECT_EQ(signed_body->view(), "{\"v\":" + expected + "}");
    // A failure far into the text still gives its error alone.
    large.push_back(kInfinity);
    auto failed = CanonicalJson::Encode(large);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "NaN and +/-Infinity are not permitted in JSON");
  }
}

// Encoding the value read back must give the same text again, so canonical text is a fixed point
// of reading and encoding. 1e300 can be used because neither Encode nor the strict reader applies
// the exact-range rule.
TEST(CanonicalJsonTest, OutputReadsBackToTheSameValue) {
  const char* text = R"({"b":[1,-2,0.5,1e300,"\u0000\u001f\"\\/é😀"],"a":{"":null,"t":true}})";
  json value = json::parse(text);
  auto encoded = CanonicalJson::Encode(value);
  ASSERT_TRUE(encoded.has_value());
  auto read_back = ParseStrictJson(*encoded);
  ASSERT_TRUE(read_back.has_value()) << read_back.error();
  EXPECT_EQ(*read_back, value);
  EXPECT_EQ(*CanonicalJson::Encode(*read_back), *encoded);
}

}  // namespace
}  // namespace quenlow
