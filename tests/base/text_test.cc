#include <gtest/gtest.h>

#include <string>

#include "base/unicode_trim.h"
#include "base/utf8.h"

namespace quenlow {
namespace {

TEST(Utf8Test, AcceptsWellFormedAndRejectsMalformed) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},   // U+1F600
      {"\xC3", false},              // truncated
      {"\xC0\xAF", false},          // overlong '/'
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xFF", false},
      {"a\x80", false},  // stray continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.text;
}

TEST(TrimTest, RemovesUnicodeWhiteSpaceOnBothEnds) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"token", "token"},
      {"  token\n", "token"},
      {" \r\n\t", ""},
      {"\xC2\xA0token\xE3\x80\x80", "token"},      // U+00A0 and U+3000
      {"\xE2\x80\xA8to ken\xC2\x85", "to ken"},    // U+2028 and U+0085 around an inner space
      {"\xE2\x80\x8Btoken", "\xE2\x80\x8Btoken"},  // U+200B is not White_Space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimUnicodeWhiteSpace(c.in), c.out) << c.in;
}

// Callers pass UTF-8, but nothing may go wrong when they do not: a byte that
// starts no well-formed sequence is a character that is not white space.
TEST(TrimTest, IsSafeOnInvalidUtf8) {
  const std::string continuations(41, '\x80');
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"\xC2 x", "\xC2 x"},                            // C2 20 is no U+00A0
      {" \xC2", "\xC2"},                               // lead byte at the end
      {"\xE3\x80 ", "\xE3\x80"},                       // U+3000 cut short
      {"\xE0\x80\xA0x", "\xE0\x80\xA0x"},              // overlong U+0020
      {"\xC0\xA0 x \xC0\xA0", "\xC0\xA0 x \xC0\xA0"},  // overlong U+0020 again
      {" " + continuations + " ", continuations},      // a run too long for any character
      {"\xFF\xFE ", "\xFF\xFE"},
      {"\x80\xE3\x80\x80", "\x80"},                      // stray byte, then a real U+3000
      {"\xF8\x88\x80\x80\x80", "\xF8\x88\x80\x80\x80"},  // five-byte form
  };
  for (const auto& c : cases) EXPECT_EQ(TrimUnicodeWhiteSpace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quenlow
