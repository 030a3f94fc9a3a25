// The reader of the script host's output: blocks of 2048 bytes, at most 8192
// kept, the rest drained to the end before the failure.

#include "security/bounded_output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace quenlow {
namespace {

// Serves `bytes` in pieces of at most `piece` bytes and records every
// request.
class ScriptedOutput final : public ChildOutput {
 public:
  ScriptedOutput(std::string bytes, std::size_t piece) : bytes_(std::move(bytes)), piece_(piece) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    requests.push_back(buffer.size());
    if (fail_at.has_value() && position_ >= *fail_at) return Err("Input/output error (os error 5)");
    const std::size_t n = std::min({buffer.size(), piece_, bytes_.size() - position_});
    std::memcpy(buffer.data(), bytes_.data() + position_, n);
    position_ += n;
    return n;
  }
  void Cancel() override {}

  std::size_t consumed() const { return position_; }

  std::vector<std::size_t> requests;
  std::optional<std::size_t> fail_at;

 private:
  std::string bytes_;
  std::size_t piece_;
  std::size_t position_ = 0;
};

TEST(BoundedOutputTest, KeepsUpToTheLimitInBlocks) {
  for (std::size_t piece : {std::size_t{1000}, std::size_t{4096}}) {
    const std::string bytes(8192, 'a');
    ScriptedOutput output(bytes, piece);
    auto read = ReadBoundedOutput(output);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, bytes);
    for (std::size_t request : output.requests) EXPECT_EQ(request, kDefenderReadBlockBytes);
  }
}

TEST(BoundedOutputTest, OneByteTooManyIsDrainedThenRefused) {
  for (std::size_t size : {std::size_t{8193}, std::size_t{200000}}) {
    ScriptedOutput output(std::string(size, 'a'), 777);
    auto read = ReadBoundedOutput(output);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), "the output is longer than 8192 bytes");
    // Everything was read, so the child never blocks on a full pipe.
    EXPECT_EQ(output.consumed(), size);
  }
}

TEST(BoundedOutputTest, ReadErrorFails) {
  ScriptedOutput output(std::string(5000, 'a'), 2048);
  output.fail_at = 4096;
  auto read = ReadBoundedOutput(output);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error(), "cannot read the output: Input/output error (os error 5)");
}

TEST(BoundedOutputTest, EmptyOutput) {
  ScriptedOutput output("", 1);
  auto read = ReadBoundedOutput(output);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, "");
}

}  // namespace
}  // namespace quenlow
