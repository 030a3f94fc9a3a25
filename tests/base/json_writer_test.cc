/*
 * Drives a JsonWriter call by call and compares its text byte for byte with what JSON demands. Bad
 * input does not stop the writing: invalid UTF-8, a non-finite number where a finite one is
 * required, and too much nesting are remembered, and CheckReadable or TakeReadable reports them
 * afterwards. The tests on long text move one special byte or sequence through the positions of a
 * string, because the writer handles plain stretches a word at a time.
 */
#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

namespace quenlow {
namespace {

// The calls pass no separators, so the writer has to place the commas and colons itself, also
// after an empty container. Members stay in call order, "z" before "a".
TEST(JsonWriterTest, CompactOutputInCallOrder) {
  JsonWriter w;
  w.BeginObject();
  w.Key("z");
  w.Uint(18446744073709551615ull);
  w.Key("a");
  w.BeginArray();
  // Written as a subtraction because 9223372036854775808 without its sign does not fit a signed
  // 64-bit integer.
  w.Int(-9223372036854775807 - 1);
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("s");
  w.String("x");
  w.EndObject();
  EXPECT_EQ(w.text().view(),
            R"({"z":18446744073709551615,"a":[-9223372036854775808,true,null,{},[]],"s":"x"})");
}

TEST(JsonWriterTest, EscapesOnlyWhatJsonRequires) {
  JsonWriter w;
  // The explicit length of 14 keeps the final NUL, where a plain literal would end. DEL, the slash
  // and the two bytes of U+00E9 must come out unchanged.
  w.String(std::string("\"\\\b\f\n\r\t\x01\x1f\x7f/\xC3\xA9\0", 14));
  EXPECT_EQ(w.text().view(), "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xC3\xA9\\u0000\"");
}

// Whole numbers keep a float form: as bare digits a reader would take them
// for an integer (and refuse one beyond 64 bits), and -0.0 would lose its
// sign.
TEST(JsonWriterTest, ShortestRoundTripDoublesInFloatFormAndNullForNonFinite) {
  using Limits = std::numeric_limits<double>;
  // The expected texts use the shorter of fixed and exponent notation, chosen before ".0" is
  // added: 1e16 becomes 1e+16, while 1.5 * 2^64 takes 20 plain digits against 22 characters with
  // an exponent.
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {50.0, "50.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {97.25, "97.25"},
      {1e21, "1e+21"},
      {1e16, "1e+16"},
      {1.5 * 0x1p64, "27670116110564327424.0"},
      {-1.5 * 0x1p64, "-27670116110564327424.0"},
      {-1.5 * 0x1p63, "-13835058055282163712.0"},
      {Limits::max(), "1.7976931348623157e+308"},
      {Limits::lowest(), "-1.7976931348623157e+308"},
      {Limits::min(), "2.2250738585072014e-308"},
      {Limits::denorm_min(), "5e-324"},
      {-1.5, "-1.5"},
      {Limits::quiet_NaN(), "null"},
      {Limits::infinity(), "null"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.Double(c.value);
    // Comparing text tells -0.0 from 0.0, which are equal as doubles.
    EXPECT_EQ(w.text().view(), c.text);
    EXPECT_TRUE(w.CheckReadable().has_value());
  }
}

TEST(JsonWriterTest, TellsWhatTheReaderWouldRefuse) {
  // All arrays are closed again before the writer is returned, so max_depth must report the
  // deepest point reached, not the current depth. nested(1) writes [] and counts as 1.
  auto nested = [](std::size_t depth) {
    JsonWriter w;
    for (std::size_t i = 0; i < depth; ++i) w.BeginArray();
    for (std::size_t i = 0; i < depth; ++i) w.EndArray();
    return w;
  };
  JsonWriter deepest = nested(512);
  EXPECT_EQ(deepest.max_depth(), 512u);
  EXPECT_TRUE(deepest.CheckReadable().has_value());
  JsonWriter too_deep = nested(513);
  EXPECT_EQ(too_deep.max_depth(), 513u);
  ASSERT_FALSE(too_deep.CheckReadable().has_value());
  EXPECT_EQ(too_deep.CheckReadable().error(), "nesting deeper than 512 levels");

  struct Case {
    const char* what;
    void (*write)(JsonWriter&);
    const char* problem;
  } cases[] = {
      {"bad string", [](JsonWriter& w) { w.String("a\xC3("); }, "a string is not valid UTF-8"},
      {"bad key",
       [](JsonWriter& w) {
         w.BeginObject();
         // Would decode to U+D800. Keys must pass the same UTF-8 check as string values.
         w.Key("\xED\xA0\x80");  // a surrogate
         w.Null();
         w.EndObject();
       },
       "a string is not valid UTF-8"},
      {"required number", [](JsonWriter& w) { w.FiniteDouble(std::nan("")); },
       "a number that must be finite is not"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    c.write(w);
    ASSERT_FALSE(w.CheckReadable().has_value()) << c.what;
    EXPECT_EQ(w.CheckReadable().error(), c.problem) << c.what;
    // CheckReadable has already answered twice, so asking does not clear the problem, and
    // TakeReadable must refuse too.
    EXPECT_FALSE(w.TakeReadable().has_value()) << c.what;
  }
  // A free-form value may hold a non-finite number: it is written as null.
  JsonWriter free_form;
  free_form.Double(std::numeric_limits<double>::infinity());
  EXPECT_TRUE(free_form.CheckReadable().has_value());
}

TEST(JsonWriterTest, EscapesAtEveryPositionOfLongText) {
  // Long texts take a word-at-a-time path; every escapable byte must still
  // be found wherever it falls inside a word.
  for (char special : {'"', '\\', '\n', '\x1f', '\0'}) {
    for (std::size_t pos = 0; pos < 40; ++pos) {
      std::string text(40, 'a');
      text[pos] = special;
      // 39 - pos never equals pos because 39 is odd, so this byte cannot overwrite the special
      // one. At pos 19 it lands right beside it, at 20.
      text[39 - pos] = '\x7f';  // plain, and next to the boundary of the fast check
      JsonWriter w;
      w.String(text);
      std::string expected = "\"";
      for (char c : text) {
        switch (c) {
          case '"':
            expected += "\\\"";
            break;
          case '\\':
            expected += "\\\\";
            break;
          case '\n':
            expected += "\\n";
            break;
          case '\x1f':
            expected += "\\u001f";
            break;
          case '\0':
            expected += "\\u0000";
            break;
          default:
            expected += c;
        }
      }
      expected += "\"";
      // The special byte is printed as a number, since a raw NUL or newline would garble the
      // message.
      EXPECT_EQ(w.text().view(), expected) << "special " << int(special) << " at " << pos;
    }
  }
}

TEST(JsonWriterTest, ChecksUtf8AtEveryPositionOfLongText) {
  // Non-ASCII bytes also leave the word-at-a-time path; a sequence may
  // straddle two words.
  for (std::string_view piece : {"\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80"}) {
    for (std::size_t pos = 0; pos < 24; ++pos) {
      std::string text(24, 'a');
      text.insert(pos, piece);
      JsonWriter good;
      good.String(text);
      EXPECT_EQ(good.text().view(), "\"" + text + "\"");
      EXPECT_TRUE(good.CheckReadable().has_value()) << pos;

      // Drops the last byte of the sequence and puts a quote where a continuation byte must stand:
      // E2 80 A8 at pos 7 leaves seven letters, E2 80 and the quote.
      std::string cut = text.substr(0, pos + piece.size() - 1) + "\"";  // sequence cut short
      JsonWriter bad;
      bad.String(cut);
      EXPECT_FALSE(bad.CheckReadable().has_value()) << pos;
    }
  }
}

}  // namespace
}  // namespace quenlow
