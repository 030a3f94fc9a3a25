/*
 * Checks a reader that takes typed members out of a JSON object and reports problems in one of
 * three wordings. Open accepts the caller's document and a place name, and the reader then works
 * on that same document, so taking a string changes it. The tests cover the successful reads, the
 * integer limits, the exact error texts, and the state of the document after a string has been
 * taken or an array refused.
 */
#include "trust/json_member_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace quenlow {
namespace {

using Json = nlohmann::json;

// Holds a member for each kind of read, and a wrong kind for the failing ones. It is returned by
// value, so each test can empty its own copy.
Json Sample() {
  return Json::parse(R"({"text":"t","flag":true,"small":7,"negative":-3,"ratio":0.5,)"
                     R"("names":["a","b"],"nothing":null,"inner":{},"list":[1]})");
}

TEST(JsonMemberReaderTest, ReadsEveryKindAndMovesStringsOut) {
  // The reader refers to this variable, so it must be an lvalue that outlives the reader.
  Json value = Sample();
  auto in = JsonMemberReader::Open(value, "doc");
  ASSERT_TRUE(in.has_value()) << in.error();
  EXPECT_EQ(*in->TakeString("text"), "t");
  // A taken string leaves its member in place with an empty value. A second take would therefore
  // find an empty string and not a missing member.
  EXPECT_EQ(value["text"], "");
  EXPECT_TRUE(*in->Bool("flag"));
  EXPECT_FALSE(*in->OptionalBool("absent", false));
  // The second argument is the largest value allowed, and it is itself accepted.
  EXPECT_EQ(*in->Unsigned("small", 7), 7u);
  EXPECT_EQ(*in->Signed("negative"), -3);
  // The parser stores 7 as unsigned and -3 as signed; Signed takes both as long as the value fits.
  EXPECT_EQ(*in->Signed("small"), 7);
  EXPECT_EQ(*in->FiniteNumber("ratio"), 0.5);
  EXPECT_EQ(*in->FiniteNumber("small"), 7.0);
  EXPECT_EQ(*in->TakeStringArray("names"), (std::vector<std::string>{"a", "b"}));
  // A nullable string treats null and a missing member alike, both giving no value.
  EXPECT_EQ(*in->TakeNullableString("nothing"), std::nullopt);
  EXPECT_EQ(*in->TakeNullableString("absent"), std::nullopt);
  EXPECT_EQ(*in->TakeOptionalString("absent"), std::nullopt);
  EXPECT_TRUE(in->RequiredObject("inner").has_value());
  EXPECT_TRUE(in->RequiredArray("list").has_value());
}

TEST(JsonMemberReaderTest, SecretStringsAreWipedInTheDocument) {
  Json value = {{"key", "secret"}};
  auto in = JsonMemberReader::Open(value, "doc");
  ASSERT_TRUE(in.has_value());
  auto secret = in->TakeSecretString("key");
  ASSERT_TRUE(secret.has_value()) << secret.error();
  EXPECT_EQ(secret->view(), "secret");
  // The member remains in the document but its text is gone, so writing the document out later
  // would not show the secret.
  EXPECT_EQ(value["key"], "");
}

TEST(JsonMemberReaderTest, IntegersAreJudgedByValue) {
  // A non-negative signed number (built in code) is a valid unsigned one.
  Json value = {{"signed", 5}, {"negative", -1}, {"float", 1.0}, {"big", 4294967296u}};
  // With an empty place name the errors start at the member name, without a leading dot.
  auto in = JsonMemberReader::Open(value, "");
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(*in->Unsigned("signed", 5), 5u);
  EXPECT_EQ(in->Unsigned("negative", 5).error(), "negative: integer out of range");
  // A float is refused by its type even when its value is whole, as 1.0 is here.
  EXPECT_EQ(in->Unsigned("float", 5).error(), "float: expected an integer");
  // 4294967296 is 2^32, one above the largest 32-bit value given as the limit.
  EXPECT_EQ(in->Unsigned("big", std::numeric_limits<std::uint32_t>::max()).error(),
            "big: integer out of range");
  Json huge = {{"n", std::numeric_limits<std::uint64_t>::max()}};
  auto huge_in = JsonMemberReader::Open(huge, "");
  ASSERT_TRUE(huge_in.has_value());
  // The largest unsigned 64-bit value does not fit a signed one, and it must be refused instead of
  // wrapping to -1.
  EXPECT_EQ(huge_in->Signed("n").error(), "n: integer out of range");
}

// One failing read with its expected text in each of the three wordings. The reader's methods
// return different result types, so read narrows them all to the error.
struct WordingCase {
  const char* what;
  std::function<Error(JsonMemberReader&)> read;
  const char* place;
  const char* field;
  const char* sentence;
};

// Valid only for a failed result. It returns the error by value, because the result passed in is a
// temporary that is gone once the lambda returns.
Error ErrorOf(const auto& result) { return result.error_value(); }

TEST(JsonMemberReaderTest, EachWordingNamesThePlaceAndTheProblem) {
  Json document = Sample();
  // JSON text has no way to write infinity, so this member is added in code.
  document["infinite"] = std::numeric_limits<double>::infinity();
  // The limit of an unsigned read appears in the field and sentence wordings but not in the place
  // wording. For example, reading small (7) with a limit of 6 gives "from 0 to 6" and "at most 6".
  const WordingCase cases[] = {
      {"missing", [](auto& in) { return ErrorOf(in.TakeString("absent")); },
       "rec.absent: missing member", "missing field `absent`", "rec: missing member absent"},
      {"not a string", [](auto& in) { return ErrorOf(in.TakeString("flag")); },
       "rec.flag: expected a string", "invalid type for `flag`: expected a string",
       "rec: flag must be a string"},
      {"not a string or null", [](auto& in) { return ErrorOf(in.TakeNullableString("flag")); },
       "rec.flag: expected a string or null", "invalid type for `flag`: expected a string or null",
       "rec: flag must be a string or null"},
      {"not a boolean", [](auto& in) { return ErrorOf(in.Bool("text")); },
       "rec.text: expected a boolean", "invalid type for `text`: expected a boolean",
       "rec: text must be a boolean"},
      {"unsigned too big", [](auto& in) { return ErrorOf(in.Unsigned("small", 6)); },
       "rec.small: integer out of range",
       "invalid type for `small`: expected an integer from 0 to 6",
       "rec: small must be an unsigned integer of at most 6"},
      {"unsigned not an integer", [](auto& in) { return ErrorOf(in.Unsigned("ratio", 6)); },
       "rec.ratio: expected an integer",
       "invalid type for `ratio`: expected an integer from 0 to 6",
       "rec: ratio must be an unsigned integer of at most 6"},
      {"not a number", [](auto& in) { return ErrorOf(in.FiniteNumber("text")); },
       "rec.text: expected a number", "invalid type for `text`: expected a number",
       "rec: text must be a number"},
      {"not finite", [](auto& in) { return ErrorOf(in.FiniteNumber("infinite")); },
       "rec.infinite: expected a finite number",
       "invalid type for `infinite`: expected a finite number",
       "rec: infinite must be a finite number"},
      {"not strings", [](auto& in) { return ErrorOf(in.TakeStringArray("list")); },
       "rec.list: expected an array of strings",
       "invalid type for `list`: expected an array of strings",
       "rec: list must be an array of strings"},
      {"not an object", [](auto& in) { return ErrorOf(in.RequiredObject("list")); },
       "rec.list: expected an object", "invalid type for `list`: expected an object",
       "rec: list must be an object"},
      {"not an array", [](auto& in) { return ErrorOf(in.RequiredArray("inner")); },
       "rec.inner: expected an array", "invalid type for `inner`: expected an array",
       "rec: inner must be an array"},
  };
  for (const WordingCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto [wording, expected] : {std::pair{JsonMemberWording::kPlace, c.place},
                                     std::pair{JsonMemberWording::kField, c.field},
                                     std::pair{JsonMemberWording::kSentence, c.sentence}}) {
      // Each read gets a fresh copy, so nothing one read does to the document can affect the next.
      Json value = document;
      auto in = JsonMemberReader::Open(value, "rec", wording);
      ASSERT_TRUE(in.has_value()) << in.error();
      EXPECT_EQ(c.read(*in).text, expected);
    }
  }

  // Open itself refuses anything but an object, before any member is read. The place name is used
  // as given, and when it is empty the sentence wording drops the space after it too.
  Json array = Json::array();
  EXPECT_EQ(JsonMemberReader::Open(array, "rec").error(), "rec: expected an object");
  EXPECT_EQ(JsonMemberReader::Open(array, "Rec", JsonMemberWording::kField).error(),
            "expected Rec to be a JSON object");
  EXPECT_EQ(JsonMemberReader::Open(array, "rec", JsonMemberWording::kSentence).error(),
            "rec must be an object");
  EXPECT_EQ(JsonMemberReader::Open(array, "", JsonMemberWording::kSentence).error(),
            "must be an object");
}

// The elements are all checked before any is moved out. The first one is a valid string, so moving
// while checking would have emptied it by the time the number 1 was found.
TEST(JsonMemberReaderTest, AFailedStringArrayLeavesTheDocumentWhole) {
  Json value = Json::parse(R"({"names":["a",1]})");
  auto in = JsonMemberReader::Open(value, "");
  ASSERT_TRUE(in.has_value());
  EXPECT_FALSE(in->TakeStringArray("names").has_value());
  EXPECT_EQ(value["names"][0], "a");
}

}  // namespace
}  // namespace quenlow
