/*
 * Checks how command-line words become run settings, in two stages. ParseCommandLine() splits the
 * words into a command and an option map without knowing which options exist or which take a
 * value. The accessors and ParseRunOptions() then apply those rules to the map. Errors are
 * compared as whole texts, so a change of wording in either stage has to be made here too.
 */
#include <gtest/gtest.h>

#include <array>

#include "main/option_map.h"
#include "main/run_options.h"

namespace quenlow {
namespace {

// Lets a test write the arguments as a braced list, without the program name.
Result<CommandLine> Parse(std::vector<std::string> args) { return ParseCommandLine(args); }

TEST(CommandLineTest, ParsesCommandAndOptions) {
  // A word that begins with two dashes is never taken as a value, so --ca-file stays without one
  // and --token-file opens the next option.
  auto line = Parse({"enroll", "--state-dir", "/s", "--ca-file", "--token-file", "t"});
  ASSERT_TRUE(line.has_value()) << line.error();
  EXPECT_EQ(line->command, "enroll");
  OptionMap expected = {{"--ca-file", std::nullopt}, {"--state-dir", "/s"}, {"--token-file", "t"}};
  EXPECT_EQ(line->options, expected);

  // No words at all is not an error: it selects the help command.
  auto empty = Parse({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->command, "help");
  EXPECT_TRUE(empty->options.empty());
}

// A word after an option becomes its value, even for a flag: in "--once x y" the x goes to --once
// and only y is left over. A single dash does not open an option, so -x right after the command is
// positional. A repeated option is refused whether or not it has a value.
TEST(CommandLineTest, ParseErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"help", "word"}, "unexpected positional argument word"},
      {{"status", "--state-dir", "a", "--state-dir", "b"},
       "option --state-dir was provided more than once"},
      {{"status", "--state-dir", "--state-dir"}, "option --state-dir was provided more than once"},
      {{"run", "--once", "x", "y"}, "unexpected positional argument y"},
      {{"run", "-x"}, "unexpected positional argument -x"},
  };
  for (const auto& c : cases) {
    auto line = Parse(c.args);
    ASSERT_FALSE(line.has_value()) << c.error;
    EXPECT_EQ(line.error(), c.error);
  }
}

// An option can be absent, present without a value, or present with one, and each accessor treats
// the three differently. Required() gives one message for the first two, OptionalValue() gives
// nullopt for both, and Flag() accepts exactly those two, as false and true.
TEST(CommandLineTest, Accessors) {
  OptionMap options = {{"--flag", std::nullopt}, {"--valued", "v"}};
  EXPECT_EQ(*Required(options, "--valued"), "v");
  EXPECT_EQ(Required(options, "--flag").error(), "required option --flag is missing a value");
  EXPECT_EQ(Required(options, "--absent").error(), "required option --absent is missing a value");
  EXPECT_EQ(OptionalValue(options, "--valued"), "v");
  EXPECT_EQ(OptionalValue(options, "--flag"), std::nullopt);
  EXPECT_EQ(OptionalValue(options, "--absent"), std::nullopt);
  EXPECT_TRUE(*Flag(options, "--flag"));
  EXPECT_FALSE(*Flag(options, "--absent"));
  // This is where a value wrongly given to a flag is caught, since the parser had accepted it.
  EXPECT_EQ(Flag(options, "--valued").error(), "flag --valued does not take a value");
  EXPECT_TRUE(Present(options, "--flag"));
  EXPECT_TRUE(Present(options, "--valued"));
  EXPECT_FALSE(Present(options, "--absent"));

  // The smallest unknown name in byte order is reported, not the first typed.
  OptionMap unknown = {{"--zeta", std::nullopt}, {"--alpha", std::nullopt}, {"--ok", "1"}};
  // --ok is allowed although it has a value: only names are checked here. Of the two unknown
  // names, --alpha sorts before --zeta.
  std::array<std::string_view, 1> allowed = {"--ok"};
  EXPECT_EQ(CheckAllowed(unknown, allowed).error(), "unknown option --alpha");
}

// The interval is an unsigned 64-bit number of at least 10. 2^64 - 1 is accepted, while one more
// no longer fits and is reported as not an integer, just like "1e3" or a leading space. An
// interval option without a value falls back to 60. The two osquery options must come together,
// but a path option without a value gets the missing-value message even when the digest is there.
TEST(RunOptionsTest, ValueRules) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: accepted
    // Compared only for accepted rows; refused rows leave it at its default.
    std::uint64_t interval = 60;
    bool once = false;
  } cases[] = {
      {{"run", "--state-dir", "s"}, "", 60},
      {{"run", "--state-dir", "s", "--once"}, "", 60, true},
      {{"run", "--state-dir", "s", "--interval-seconds"}, "", 60},
      {{"run", "--state-dir", "s", "--interval-seconds", "+10"}, "", 10},
      {{"run", "--state-dir", "s", "--interval-seconds", "18446744073709551615"},
       "",
       18446744073709551615ull},
      {{"run", "--state-dir", "s", "--interval-seconds", "9"},
       "--interval-seconds cannot be below 10"},
      {{"run", "--state-dir", "s", "--interval-seconds", "0"},
       "--interval-seconds cannot be below 10"},
      {{"run", "--state-dir", "s", "--interval-seconds", "-10"},
       "--interval-seconds must be an integer"},  // one dash: taken as the value
      {{"run", "--state-dir", "s", "--interval-seconds", "1e3"},
       "--interval-seconds must be an integer"},
      {{"run", "--state-dir", "s", "--interval-seconds", "+"},
       "--interval-seconds must be an integer"},
      {{"run", "--state-dir", "s", "--interval-seconds", " 10"},
       "--interval-seconds must be an integer"},
      {{"run", "--state-dir", "s", "--interval-seconds", "18446744073709551616"},
       "--interval-seconds must be an integer"},
      {{"run", "--once", "x", "--state-dir", "s"}, "flag --once does not take a value"},
      {{"run", "--state-dir"}, "required option --state-dir is missing a value"},
      {{"run", "--state-dir", "s", "--bogus"}, "unknown option --bogus"},
      {{"run", "--state-dir", "s", "--osquery-path", "/o"},
       "osquery requires both an absolute path and approved SHA-256 digest"},
      {{"run", "--state-dir", "s", "--osquery-sha256", "ab"},
       "osquery requires both an absolute path and approved SHA-256 digest"},
      {{"run", "--state-dir", "s", "--osquery-path", "--osquery-sha256", "ab"},
       "required option --osquery-path is missing a value"},
  };
  for (const auto& c : cases) {
    auto line = Parse(c.args);
    // Carries a parse error over into the second result, so a row can expect an error from either
    // stage and the checks below look in one place.
    Result<RunOptions> run =
        line.has_value() ? ParseRunOptions(line->options) : Result<RunOptions>(Err(line.error()));
    if (c.error.empty()) {
      ASSERT_TRUE(run.has_value()) << run.error();
      EXPECT_EQ(run->interval_seconds, c.interval);
      EXPECT_EQ(run->once, c.once);
      // Holds for every accepted row because they all pass "s" as the state directory.
      EXPECT_EQ(run->state_dir, "s");
    } else {
      ASSERT_FALSE(run.has_value()) << c.error;
      EXPECT_EQ(run.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace quenlow
