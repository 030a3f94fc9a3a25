#include "main/input_file.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace quenlow {
namespace {

using testing::TempDir;

TEST(InputFileTest, ReadsUpToTheLimitAndRefusesMore) {
  TempDir dir;
  std::string exact = dir.WriteFile("exact", std::string(kTokenFileLimit, 'a'));
  std::string over = dir.WriteFile("over", std::string(kTokenFileLimit + 1, 'a'));
  auto read = ReadInputText(DefaultEnv(), exact, kTokenFileLimit);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->size(), kTokenFileLimit);
  EXPECT_EQ(ReadInputText(DefaultEnv(), over, kTokenFileLimit).error(),
            over + " exceeds the input size limit");
}

TEST(InputFileTest, ErrorTexts) {
  TempDir dir;
  std::string missing = dir.Join("missing");
  EXPECT_EQ(ReadInputText(DefaultEnv(), missing, 10).error(),
            "cannot open " + missing + ": No such file or directory (os error 2)");

  std::string binary = dir.WriteFile("binary", "ab\xFF");
  EXPECT_EQ(ReadInputText(DefaultEnv(), binary, 10).error(),
            "cannot read " + binary + " as UTF-8: stream did not contain valid UTF-8");

  // A directory opens but cannot be read.
  auto folder = ReadInputText(DefaultEnv(), dir.path().string(), 1 << 20);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().rfind("cannot read " + dir.path().string() + " as UTF-8: ", 0), 0u)
      << folder.error();
}

TEST(InputFileTest, EmptyFileIsEmptyText) {
  TempDir dir;
  auto read = ReadInputText(DefaultEnv(), dir.WriteFile("empty", ""), 10);
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->empty());
}

}  // namespace
}  // namespace quenlow
