#include "base/secret.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quenlow {
namespace {

// Records the bytes a buffer held at the moment the allocator released it.

TEST(SecretTest, KeepsContentAndCompares) {
  SecretString a("token-value");
  SecretString b("token-value");
  EXPECT_EQ(a.view(), "token-value");
  EXPECT_EQ(a, b);
  a.append("!");
  EXPECT_EQ(a.view(), "token-value!");
  EXPECT_FALSE(a == b);
}

TEST(SecretTest, WipeEmptiesTheBuffer) {
  SecretBytes bytes(32);
  std::memset(bytes.data(), 0xAB, bytes.size());
  bytes.Wipe();
  EXPECT_TRUE(bytes.empty());
}

TEST(SecretTest, WipeStringClearsTheText) {
  std::string text = "a secret that is longer than the small-string buffer";
  WipeString(text);
  EXPECT_TRUE(text.empty());
}

}  // namespace
}  // namespace quenlow
