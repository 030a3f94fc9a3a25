#include "base/outside_text.h"

#include <gtest/gtest.h>

namespace quenlow {
namespace {

TEST(QuoteOutsideTextTest, ShowsControlAndLineBreakingCharactersEscaped) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"inventory.collect", "inventory.collect"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"a\nQuenlow agent: forged", "a\\nQuenlow agent: forged"},
      {"\r\t\x1b[31mred\x07", "\\r\\t\\x1b[31mred\\x07"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7F", "del\\x7f"},
      {"c1 \xC2\x85 \xC2\x9B"
       "31m",
       "c1 \\u0085 \\u009b31m"},                                     // NEL, CSI
      {"\xE2\x80\xAEtxt.exe\xE2\x80\xA8", "\\u202etxt.exe\\u2028"},  // RLO, LINE SEPARATOR
      {"\xE2\x81\xA6x\xE2\x81\xA9\xD8\x9C", "\\u2066x\\u2069\\u061c"},
      {"back\\slash", "back\\\\slash"},
      {"bad \xFF\xC3 \xC0\xAF \xED\xA0\x80", "bad \\xff\\xc3 \\xc0\\xaf \\xed\\xa0\\x80"},
      {"\xE2\x80\x8B", "\xE2\x80\x8B"},  // U+200B changes nothing visible in a line's order
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteOutsideText(c.in), c.out) << c.in;
}

TEST(QuoteOutsideTextTest, CutsBetweenCharactersWithinTheBound) {
  struct Case {
    std::string in;
    std::size_t bound;
    std::string out;
  } cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdefg", 6, "abcdef..."},
      {"", 0, ""},
      {"a", 0, "..."},
      {"ab\xC3\xA9", 3, "ab..."},       // é would need 2 more bytes
      {"ab\xC3\xA9", 4, "ab\xC3\xA9"},  // exactly fits
      {"ab\n", 3, "ab..."},             // the escape is never split
      {"ab\xC2\x9B", 7, "ab..."},       // \u009b needs 6 bytes
      {"ab\xC2\x9B", 8, "ab\\u009b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteOutsideText(c.in, c.bound), c.out) << c.in << " " << c.bound;
  }
  // 200 KB of outside text becomes a short line.
  std::string flood = "verb\n" + std::string(200 * 1024, 'x');
  std::string shown = QuoteOutsideText(flood);
  EXPECT_EQ(shown.size(), kQuotedTextBound + 3);
  EXPECT_TRUE(shown.starts_with("verb\\nxxx"));
  EXPECT_TRUE(shown.ends_with("x..."));
}

TEST(HasControlCharacterTest, FindsC0DelAndC1) {
  struct Case {
    std::string text;
    bool found;
  } cases[] = {
      {"asset-1", false},
      {"", false},
      {"caf\xC3\xA9 \xE2\x80\xAE", false},  // not control characters
      {"a\x1b", true},
      {"a\nb", true},
      {"\t", true},
      {std::string("\0", 1), true},
      {"a\x7F", true},
      {"a\xC2\x80", true},
      {"a\xC2\x9F", true},
      {"a\xC2\xA0", false},  // U+00A0 follows the C1 range
      {"a\x9B", true},       // a stray byte a terminal could read as CSI
  };
  for (const Case& c : cases) EXPECT_EQ(HasControlCharacter(c.text), c.found) << c.text;
}

}  // namespace
}  // namespace quenlow
