/*
 * Feeds texts to the strict JSON parser and compares the value, the kind of number or the exact
 * error. The first tests fix the default rules on numbers, repeated names, trailing text and
 * nesting, while option tests relax or tighten a rule. The shape tests cover partial building:
 * members outside the shape are checked but leave nothing in the result, and sinks receive
 * elements as they are completed. The last two tests run the parser over the files of a public
 * suite, whose name prefixes tell the expected outcome.
 */
#include "trust/strict_json.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace quenlow {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

TEST(StrictJsonTest, ReadsEveryKindOfValue) {
  auto value = ParseStrictJson(
      R"( {"n":null,"t":true,"f":false,"s":"x\u00e9","a":[1,-2,2.5],"o":{"k":[]}} )");
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(*value, json::parse(R"({"n":null,"t":true,"f":false,"s":"xé","a":[1,-2,2.5],
                                    "o":{"k":[]}})"));
}

TEST(StrictJsonTest, KeepsNumberKindsApart) {
  // The kind follows the spelling: a fraction or an exponent makes a float, even for 1.0 or 1e2.
  // "-0" has neither and counts as an unsigned zero, while "-0.0" stays a float. "1E-400" is too
  // small for a double but is kept as a float instead of being refused.
  struct Case {
    const char* text;
    json::value_t type;
  } cases[] = {
      {"0", json::value_t::number_unsigned},
      {"-0", json::value_t::number_unsigned},
      {"18446744073709551615", json::value_t::number_unsigned},
      {"-1", json::value_t::number_integer},
      {"-9223372036854775808", json::value_t::number_integer},
      {"1.0", json::value_t::number_float},
      {"1e2", json::value_t::number_float},
      {"-0.0", json::value_t::number_float},
      {"1E-400", json::value_t::number_float},
  };
  for (const auto& c : cases) {
    auto value = ParseStrictJson(c.text);
    ASSERT_TRUE(value.has_value()) << c.text << ": " << value.error();
    // The type is compared because nlohmann's equality treats 1 and 1.0 as equal and would hide a
    // wrong kind.
    EXPECT_EQ(value->type(), c.type) << c.text;
  }
  // Both ends of the 64-bit ranges must come back exactly, which a detour through a double would
  // not manage for 18446744073709551615.
  EXPECT_EQ(ParseStrictJson("18446744073709551615")->get<std::uint64_t>(), UINT64_MAX);
  EXPECT_EQ(ParseStrictJson("-9223372036854775808")->get<std::int64_t>(), INT64_MIN);
}

TEST(StrictJsonTest, RefusesIntegersBeyond64BitsAndFloatsBeyondRange) {
  // The first two texts lie one step outside the ranges, 2^64 and -2^63 - 1. The others show that
  // the rule holds inside arrays and objects too.
  for (const char* text : {"18446744073709551616", "-9223372036854775809",
                           "[123123123123123123123123123123]", "{\"a\":-100000000000000000000}"}) {
    auto value = ParseStrictJson(text);
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_EQ(value.error(), "integer does not fit in 64 bits") << text;
  }
  auto overflow = ParseStrictJson("[1e400]");
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error(), "number overflow: beyond the range of a float");
  // A float with 100001 digits before the point: it overflows by its length alone, without an
  // exponent, and must give the same error.
  auto long_overflow = ParseStrictJson("1" + std::string(100000, '0') + ".5");
  ASSERT_FALSE(long_overflow.has_value());
  EXPECT_EQ(long_overflow.error(), "number overflow: beyond the range of a float");
}

TEST(StrictJsonTest, CanReadIntegersBeyond64BitsAsFloats) {
  StrictJsonOptions options;
  options.oversized_integers_as_floats = true;
  auto value = ParseStrictJson(R"({"p":[18446744073709551616,-9223372036854775809,7]})", options);
  ASSERT_TRUE(value.has_value()) << value.error();
  const json& p = (*value)["p"];
  EXPECT_TRUE(p[0].is_number_float());
  // 2^64 has an exact double. The next value, -2^63 - 1, does not: it rounds to -2^63 in the
  // parser and in the literal alike, so the comparison still holds.
  EXPECT_EQ(p[0].get<double>(), 18446744073709551616.0);
  EXPECT_EQ(p[1].get<double>(), -9223372036854775809.0);
  // The option touches only integers that do not fit, so 7 keeps its integer kind beside two
  // floats.
  EXPECT_TRUE(p[2].is_number_unsigned());
  // A float beyond the float range is refused all the same.
  auto overflow = ParseStrictJson("1e400", options);
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error(), "number overflow: beyond the range of a float");
}

TEST(StrictJsonTest, RootArrayBoundsStopAtTheElementAfterTheBound) {
  StrictJsonOptions options;
  // Each bound gives a member name, the number of elements allowed and the error for one more: a
  // third "ids" element or a second "jobs" element is refused.
  options.root_array_bounds = {{"ids", 2, "too many ids"}, {"jobs", 1, "too many jobs"}};
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {R"({"ids":["a","b"],"jobs":[{"x":[1,2,3]}]})", nullptr},
      {R"({"ids":["a","b","c"]})", "too many ids"},
      {R"({"ids":[[],[],[]]})", "too many ids"},
      {R"({"jobs":[{},{}]})", "too many jobs"},
      {R"({"jobs":[[1,2],[3]]})", "too many jobs"},
      // Only arrays held directly by the named members of the root object.
      {R"({"other":[1,2,3],"o":{"ids":[1,2,3]},"jobs":[{"ids":[1,2,3]}]})", nullptr},
      {R"([{"ids":[1,2,3]}])", nullptr},
      {R"({"ids":"not an array"})", nullptr},
      // The bound counts as the text is read: what comes after is not looked at.
      {R"({"ids":[1,2,3,)", "too many ids"},
  };
  // Nested elements do not count: "jobs" with one object that holds three numbers is within its
  // bound of 1. The last text breaks off after its third element, yet it must report the bound and
  // not the missing end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = ParseStrictJson(c.text, options);
    if (c.error == nullptr) {
      EXPECT_TRUE(value.has_value()) << value.error();
    } else {
      ASSERT_FALSE(value.has_value());
      EXPECT_EQ(value.error(), c.error);
    }
  }
}

TEST(StrictJsonTest, RejectsARepeatedMemberNameAlsoWhenEscapedDifferently) {
  for (const char* text :
       {R"({"a":1,"a":1})", R"({"a":1,"\u0061":2})", R"([{"x":{"a":1,"a":2}}])"}) {
    auto value = ParseStrictJson(text);
    ASSERT_FALSE(value.has_value()) << text;
    EXPECT_EQ(value.error(), "repeated member name \"a\"") << text;
  }
  // A long name is cut in the error text, at a character boundary.
  const std::string long_name = std::string(63, 'n') + "\xC3\xA9" + std::string(1000, 'x');
  auto long_repeat = ParseStrictJson("{\"" + long_name + "\":1,\"" + long_name + "\":2}");
  ASSERT_FALSE(long_repeat.has_value());
  EXPECT_EQ(long_repeat.error(), "repeated member name \"" + std::string(63, 'n') + "\"...");
  // The same name in different objects is fine.
  EXPECT_TRUE(ParseStrictJson(R"({"a":{"a":1},"b":{"a":2}})").has_value());
}

TEST(StrictJsonTest, RepeatedNameCanLetTheLaterMemberWinWithItsPath) {
  std::vector<std::vector<std::string>> asked;
  StrictJsonOptions options;
  // The path names the object that holds the repetition, from the root down and without the
  // repeated name. An array index appears as text, so the second element of "signals" is "1".
  options.allow_repeated = [&](const std::vector<std::string>& path) {
    asked.push_back(path);
    return path == std::vector<std::string>{"signals", "1", "map"};
  };
  auto value =
      ParseStrictJson(R"({"signals":[{}, {"map":{"cpu":{"x":1},"mem":2,"cpu":3}}]})", options);
  ASSERT_TRUE(value.has_value()) << value.error();
  // The later value replaces the earlier one whole: "cpu" was an object and ends as 3, with no
  // merging.
  EXPECT_EQ((*value)["signals"][1]["map"], json::parse(R"({"cpu":3,"mem":2})"));
  // The callback is asked only when a name repeats, here once, and not for each member read.
  ASSERT_EQ(asked.size(), 1u);

  auto refused = ParseStrictJson(R"({"top":1,"top":2})", options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "repeated member name \"top\"");
  // The root object has an empty path. The callback answers false for it, so the default refusal
  // applies.
  EXPECT_EQ(asked.back(), std::vector<std::string>{});
}

TEST(StrictJsonTest, AcceptsOnlyWhiteSpaceAroundTheValue) {
  EXPECT_TRUE(ParseStrictJson(" \t\r\n[] \t\r\n").has_value());
  // Form feed is not among the four white space characters of JSON, and a text without a value is
  // refused as well.
  for (const char* text : {"[] x", "{}{}", "1 2", "[]\f", "", "  "}) {
    EXPECT_FALSE(ParseStrictJson(text).has_value()) << text;
  }
  // The lengths are given explicitly because a C string would end at the zero byte and the parser
  // would never see it.
  for (std::string_view text : {std::string_view("[]\0", 3), std::string_view("123\0x", 5)}) {
    auto value = ParseStrictJson(text);
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), "syntax error - unexpected NUL byte after the value");
  }
  EXPECT_FALSE(ParseStrictJson(std::string_view("[\0]", 3)).has_value());
}

TEST(StrictJsonTest, ErrorsDescribeThePlaceButNeverQuoteStringContent) {
  auto value = ParseStrictJson("{\"token\":\"hunter2-secret\n\"}");
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error().find("hunter2"), std::string::npos) << value.error();
  EXPECT_EQ(value.error(),
            "parse error at line 2, column 0: syntax error while parsing value - invalid string: "
            "control character U+000A (LF) must be escaped to \\u000A or \\n");

  auto truncated = ParseStrictJson("{\"a\":");
  ASSERT_FALSE(truncated.has_value());
  // The text has five characters, so the end of input is reported at column 6.
  EXPECT_EQ(truncated.error(),
            "parse error at line 1, column 6: syntax error while parsing value - unexpected end "
            "of input; expected '[', '{', or a literal");
}

TEST(StrictJsonTest, LimitsNesting) {
  // nested(2) gives "[[]]". The limit is inclusive: exactly kMaxStrictJsonDepth levels pass and
  // one more is refused.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(ParseStrictJson(nested(kMaxStrictJsonDepth)).has_value());
  auto deep = ParseStrictJson(nested(kMaxStrictJsonDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), "nesting deeper than 512 levels");
  EXPECT_FALSE(ParseStrictJson(std::string(100000, '{')).has_value());
}

// A record builds only the members it names; everything else is read and
// checked as strictly as the rest of the document, but never built.
TEST(StrictJsonShapeTest, RecordBuildsOnlyItsMembersAndChecksTheRest) {
  // Scalar() is for a value without parts, while a default JsonShape keeps everything below it:
  // "b" comes back whole. "x" and "y" are not named, so they are absent from the result.
  const JsonShape shape = JsonShape::Record({{"a", JsonShape::Scalar()}, {"b", JsonShape()}});
  StrictJsonOptions options;
  // The options hold only a pointer, so the shape must outlive the parse calls that use it.
  options.shape = &shape;
  auto value = ParseStrictJson(
      R"({"x":[{"a":1},{"deep":[[[]]]}],"a":7,"b":{"c":[1,{"d":null}]},"y":"z"})", options);
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(value->dump(), R"({"a":7,"b":{"c":[1,{"d":null}]}})");

  struct Case {
    std::string text;
    std::string error;  // empty: any syntax error
  } refused[] = {
      {R"({"x":{"k":1,"k":2}})", "repeated member name \"k\""},
      {R"({"x":1,"y":2,"x":3})", "repeated member name \"x\""},
      {R"({"x":1,"\u0078":3})", "repeated member name \"x\""},
      {R"({"a":1,"a":1})", "repeated member name \"a\""},
      {R"({"x":[18446744073709551616]})", "integer does not fit in 64 bits"},
      {R"({"x":[1e400]})", "number overflow: beyond the range of a float"},
      {R"({"x":["\ud800"]})", ""},
      {"{\"x\":\"\xC3(\"}", ""},
      {R"({"x":[1,]})", ""},
      {R"({"x":tru})", ""},
      {"{\"x\":" + std::string(kMaxStrictJsonDepth, '[') + std::string(kMaxStrictJsonDepth, ']') +
           "}",
       "nesting deeper than 512 levels"},
  };
  for (const auto& c : refused) {
    auto read = ParseStrictJson(c.text, options);
    ASSERT_FALSE(read.has_value()) << c.text;
    // An empty expected error stands for a syntax error whose wording is left open: rfind with
    // position 0 matches only at the start, so the text must begin with that prefix. These rows
    // show that skipped strings still have their escapes and UTF-8 checked.
    if (c.error.empty()) {
      EXPECT_EQ(read.error().rfind("parse error at line 1, column ", 0), 0u) << read.error();
    } else {
      EXPECT_EQ(read.error(), c.error) << c.text;
    }
  }
  // The root object is itself one level, so one array fewer than the limit is the deepest that
  // fits. The refused row above uses the full number of arrays and is one level too deep.
  const std::string deepest = "{\"x\":" + std::string(kMaxStrictJsonDepth - 1, '[') +
                              std::string(kMaxStrictJsonDepth - 1, ']') + "}";
  EXPECT_TRUE(ParseStrictJson(deepest, options).has_value());
}

// Even many colliding or repeated names among skipped members are told
// apart by the names themselves.
TEST(StrictJsonShapeTest, TellsSkippedNamesApartExactly) {
  // A record that names nothing: the whole text is read and checked, and the result is an empty
  // object.
  const JsonShape shape = JsonShape::Record({});
  StrictJsonOptions options;
  options.shape = &shape;
  std::string text = "{";
  for (int i = 0; i < 5000; ++i)
    text += "\"n" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"last\":{}}";
  auto distinct = ParseStrictJson(text, options);
  ASSERT_TRUE(distinct.has_value()) << distinct.error();
  EXPECT_EQ(distinct->dump(), "{}");
  // Removes the brace that closes the root, adds the repeated name and closes it again. The first
  // "n4321" lies hundreds of members back, so a check against recent names only would miss it.
  auto repeated = ParseStrictJson(text.substr(0, text.size() - 1) + ",\"n4321\":0}", options);
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error(), "repeated member name \"n4321\"");

  // These two names share the low 32 bits of their std::hash in libstdc++.
  const std::string collide = R"({"name29002":1,"x":{},"name125282":2)";
  EXPECT_TRUE(ParseStrictJson(collide + "}", options).has_value());
  auto collided = ParseStrictJson(collide + R"(,"name29002":3})", options);
  ASSERT_FALSE(collided.has_value());
  EXPECT_EQ(collided.error(), "repeated member name \"name29002\"");
}

// A shape never judges a type: a value of another type than expected is kept
// (a container empty) for the caller's own check to refuse.
TEST(StrictJsonShapeTest, KeepsAValueOfAnotherTypeEmptyForTheCallerToRefuse) {
  const JsonShape shape = JsonShape::Record({
      {"list", JsonShape::List(JsonShape::Scalar())},
      {"record", JsonShape::Record({{"a", JsonShape::Scalar()}})},
      {"scalar", JsonShape::Scalar()},
  });
  StrictJsonOptions options;
  options.shape = &shape;
  auto read = ParseStrictJson(R"({"list":{"a":[1,2]},"record":[{"a":1}],"scalar":{"big":[1,2,3]}})",
                              options);
  ASSERT_TRUE(read.has_value()) << read.error();
  // Each value has a type its shape does not expect. The container's own type is kept, so the
  // caller can see that "list" was an object, but its contents are not built.
  EXPECT_EQ(read->dump(), R"({"list":{},"record":[],"scalar":{}})");
  read = ParseStrictJson(R"({"list":[1,[2,3],"x",{"y":4}],"record":5,"scalar":"s"})", options);
  ASSERT_TRUE(read.has_value()) << read.error();
  // The same holds for elements: [2,3] and {"y":4} stand where scalars are expected and come back
  // empty. Numbers and strings stay as they are, even in place of a record.
  EXPECT_EQ(read->dump(), R"({"list":[1,[],"x",{}],"record":5,"scalar":"s"})");
}

TEST(StrictJsonShapeTest, ListsAndMapsHandEachElementToTheirSinkWhenComplete) {
  std::vector<std::string> seen;
  // Builds a sink that logs under the given name. The name is captured by value because the
  // parameter ends when this function returns, while "seen" is captured by reference and so must
  // outlive every parse.
  auto sink_for = [&seen](std::string list) {
    return [&seen, list](std::string_view name, std::size_t index, json& element) -> Status {
      seen.push_back(list + " " + std::string(name) + " " + std::to_string(index) + " " +
                     element.dump());
      // An error returned by a sink ends the parse and becomes its error text.
      if (element == "fail") return Err("the sink refused element " + std::to_string(index));
      return Ok();
    };
  };
  const JsonShape shape = JsonShape::Record({
      {"list", JsonShape::List(JsonShape(), sink_for("list"))},
      {"map", JsonShape::Map(JsonShape::Record({{"keep", JsonShape::Scalar()}}), sink_for("map"))},
      {"later", JsonShape::Map(JsonShape(), sink_for("later"), JsonShape::Repeats::kLaterWins)},
  });
  StrictJsonOptions options;
  options.shape = &shape;
  auto read =
      ParseStrictJson(R"({"list":[1,{"a":[2]},"s"],"map":{"m1":{"keep":1,"drop":2},"m2":5},)"
                      R"("later":{"k":1,"k":2}})",
                      options);
  ASSERT_TRUE(read.has_value()) << read.error();
  // Elements handed to a sink are not kept: the containers remain in the result, but empty.
  EXPECT_EQ(read->dump(), R"({"later":{},"list":[],"map":{}})");
  // List elements have an empty name, which leaves two spaces. Map elements carry their name and
  // their position, so "m2" has index 1. The element shape is applied before the sink runs, so
  // "drop" is already gone from "m1". With kLaterWins both "k" members reach the sink, as 0 and 1,
  // because the first was handed over before the second was read.
  EXPECT_EQ(seen, (std::vector<std::string>{R"(list  0 1)", R"(list  1 {"a":[2]})",
                                            R"(list  2 "s")", R"(map m1 0 {"keep":1})",
                                            R"(map m2 1 5)", R"(later k 0 1)", R"(later k 1 2)"}));

  // A map refuses repeated names unless it is told otherwise; only "later" was.
  auto repeated = ParseStrictJson(R"({"map":{"m":1,"m":2}})", options);
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error(), "repeated member name \"m\"");

  auto refused = ParseStrictJson(R"({"list":[1,"fail",3]})", options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the sink refused element 1");
}

// Picks the files whose names start with the given letter and an underscore. Directory order is
// unspecified, so the list is sorted to keep failures in a stable order.
std::vector<fs::path> SuiteFiles(const fs::path& dir, char kind) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.size() > 2 && name[0] == kind && name[1] == '_') files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// RFC 8259 allows repeated member names, so two y_ files repeat one: they
// pass when the caller lets the later member win and are refused by default.
TEST(StrictJsonTest, JsonTestSuiteAcceptsEveryYAndRejectsEveryN) {
  auto dir = testing::SharedTestData("jsontestsuite");
  if (!dir) GTEST_SKIP() << "jsontestsuite not present";
  const fs::path cases = *dir / "test_parsing";
  auto y_files = SuiteFiles(cases, 'y');
  auto n_files = SuiteFiles(cases, 'n');
  // An empty list would let the loops below pass without reading a file.
  ASSERT_FALSE(y_files.empty());
  ASSERT_FALSE(n_files.empty());
  StrictJsonOptions later_wins;
  later_wins.allow_repeated = [](const std::vector<std::string>&) { return true; };
  // The files allowed to fail under the default options. Any other y_ file must be accepted both
  // ways.
  const std::set<std::string> repeating = {"y_object_duplicated_key.json",
                                           "y_object_duplicated_key_and_value.json"};
  for (const auto& file : y_files) {
    const std::string text = testing::ReadWholeFile(file);
    auto value = ParseStrictJson(text, later_wins);
    EXPECT_TRUE(value.has_value()) << file.filename() << ": " << value.error();
    auto by_default = ParseStrictJson(text);
    if (repeating.count(file.filename().string()) == 1) {
      ASSERT_FALSE(by_default.has_value()) << file.filename();
      EXPECT_EQ(by_default.error(), "repeated member name \"a\"");
    } else {
      EXPECT_TRUE(by_default.has_value()) << file.filename() << ": " << by_default.error();
    }
  }
  // The n_ files are read with repeated names allowed, so a refusal here cannot come from the
  // repetition rule.
  for (const auto& file : n_files) {
    const std::string text = testing::ReadWholeFile(file);
    EXPECT_FALSE(ParseStrictJson(text, later_wins).has_value()) << file.filename();
  }
}

// The implementation-defined cases: numbers beyond 64-bit integers or the
// float range are refused; an underflow reads as zero; every UTF-8 or UTF-16
// defect in a string is refused (nlohmann validates both); a leading UTF-8
// byte order mark is skipped; 500 levels of nesting are within the limit.
TEST(StrictJsonTest, JsonTestSuiteImplementationDefinedCases) {
  auto dir = testing::SharedTestData("jsontestsuite");
  if (!dir) GTEST_SKIP() << "jsontestsuite not present";
  // The list works both ways: an i_ file named here must be accepted, and one not named must be
  // refused.
  const std::set<std::string> accepted = {
      "i_number_double_huge_neg_exp.json",
      "i_number_real_underflow.json",
      "i_structure_500_nested_arrays.json",
      "i_structure_UTF-8_BOM_empty_object.json",
  };
  // The prefix "i" marks texts on which parsers may differ, so the outcomes here record this
  // parser's own choices.
  auto i_files = SuiteFiles(*dir / "test_parsing", 'i');
  ASSERT_FALSE(i_files.empty());
  for (const auto& file : i_files) {
    const std::string name = file.filename().string();
    auto value = ParseStrictJson(testing::ReadWholeFile(file));
    EXPECT_EQ(value.has_value(), accepted.count(name) == 1)
        << name << ": " << (value.has_value() ? "accepted" : value.error());
  }
}

}  // namespace
}  // namespace quenlow
