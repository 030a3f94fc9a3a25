/*
 * Checks how error texts climb through nested calls: the plain macro passes them on unchanged, the
 * WRAP forms put context before them.
 */
#include "base/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace quenlow {
namespace {

Result<int> Half(int n) {
  if (n % 2 != 0) return Err("odd number " + std::to_string(n));
  return n / 2;
}

// Quarter(6) gets 3 from the first step and fails, wrapped, in the second; Quarter(3) already
// fails in the first, unwrapped.
Result<int> Quarter(int n) {
  ASSIGN_OR_RETURN(int half, Half(n));
  ASSIGN_OR_RETURN_WRAP(int quarter, Half(half), "cannot take a quarter");
  return quarter;
}

Status CheckEven(int n) {
  RETURN_IF_ERROR_WRAP(Half(n), "check failed");
  return Ok();
}

TEST(ResultTest, ValuesErrorsAndWrapping) {
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(3).error(), "odd number 3");
  EXPECT_EQ(Quarter(6).error(), "cannot take a quarter: odd number 3");
  EXPECT_TRUE(CheckEven(2).has_value());
  EXPECT_EQ(CheckEven(1).error(), "check failed: odd number 1");
  EXPECT_EQ(Wrap("cannot load enrolled state", "agent is not enrolled").text,
            "cannot load enrolled state: agent is not enrolled");
}

TEST(ResultTest, HoldsMoveOnlyValues) {
  Result<std::unique_ptr<int>> result = std::make_unique<int>(7);
  ASSERT_TRUE(result.has_value());
  // std::move lets value() give up the pointer, as a unique_ptr cannot be copied.
  std::unique_ptr<int> taken = std::move(result).value();
  EXPECT_EQ(*taken, 7);
}

}  // namespace
}  // namespace quenlow
