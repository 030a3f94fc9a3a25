#include "base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quenlow {
namespace {

TEST(JsonWriterTest, CompactOutputInCallOrder) {
  JsonWriter w;
  w.BeginObject();
  w.Key("z");
  w.Uint(18446744073709551615ull);
  w.Key("a");
  w.BeginArray();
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
  w.String(std::string("\"\\\b\f\n\r\t\x01\x1f\x7f/\xC3\xA9\0", 14));
  EXPECT_EQ(w.text().view(), "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/\xC3\xA9\\u0000\"");
}

TEST(JsonWriterTest, ShortestRoundTripDoublesAndNullForNonFinite) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {50.0, "50"},
      {97.25, "97.25"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {-1.5, "-1.5"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.Double(c.value);
    EXPECT_EQ(w.text().view(), c.text);
  }
}

TEST(JsonWriterTest, EscapesAtEveryPositionOfLongText) {
  // Long texts take a word-at-a-time path; every escapable byte must still
  // be found wherever it falls inside a word.
  for (char special : {'"', '\\', '\n', '\x1f', '\0'}) {
    for (std::size_t pos = 0; pos < 40; ++pos) {
      std::string text(40, 'a');
      text[pos] = special;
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
      EXPECT_EQ(w.text().view(), expected) << "special " << int(special) << " at " << pos;
    }
  }
}

}  // namespace
}  // namespace quenlow
