#include "main/entry.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <filesystem>
#include <sstream>

#include "main/input_file.h"
#include "main/usage.h"
#include "platform/env.h"
#include "platform/protected_files.h"
#include "support/test_support.h"

namespace quenlow {
namespace {

using testing::ProcessOutput;
using testing::RunProgram;
using testing::TempDir;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome RunAgent(std::vector<std::string> args) {
  std::ostringstream out, err;
  int status = RunEntry(args, DefaultEnv(), DefaultProtectedFiles(), out, err);
  return {status, out.str(), err.str()};
}

TEST(EntryTest, UsageForHelpWords) {
  for (auto args : std::vector<std::vector<std::string>>{
           {}, {"help"}, {"--help"}, {"-h"}, {"-h", "--state-dir", "x"}, {"help", "--bogus"}}) {
    Outcome o = RunAgent(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, UsageText());
    EXPECT_EQ(o.err, "");
  }
  std::string usage(UsageText());
  EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 13);
  EXPECT_NE(usage.find("\nquenlow-agent service --state-dir STATE (Windows SCM only)\n"),
            std::string::npos);
}

TEST(EntryTest, FailuresGoToStandardErrorOnly) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"bogus", "--x"}, "Quenlow agent: unknown command bogus; run with help\n"},
      {{"Run"}, "Quenlow agent: unknown command Run; run with help\n"},
      {{"help", "word"}, "Quenlow agent: unexpected positional argument word\n"},
      {{"enroll", "--zeta", "--alpha"}, "Quenlow agent: unknown option --alpha\n"},
      {{"enroll", "--server-url", "--token-file", "t"},
       "Quenlow agent: required option --server-url is missing a value\n"},
      {{"status", "--state-dir", "a", "--state-dir", "b"},
       "Quenlow agent: option --state-dir was provided more than once\n"},
      {{"status", "--once"}, "Quenlow agent: unknown option --once\n"},
  };
  for (const auto& c : cases) {
    Outcome o = RunAgent(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, c.err);
  }
}

TEST(EntryTest, EnrollReadsInputsInOrder) {
  TempDir dir;
  std::string token = dir.WriteFile("token", " \xC2\xA0secret-token\r\n");
  std::string key = dir.WriteFile("key", std::string(64, 'a'));
  std::string big = dir.WriteFile("big", std::string(kServerKeyFileLimit + 1, 'a'));
  std::string ca = dir.WriteFile("ca", "PEM");

  OptionMap options = {{"--server-url", "https://cp.example"},
                       {"--token-file", token},
                       {"--server-job-key-file", key},
                       {"--state-dir", dir.Join("state")},
                       {"--ca-file", ca}};
  auto inputs = ReadEnrollInputs(options, DefaultEnv());
  ASSERT_TRUE(inputs.has_value()) << inputs.error();
  EXPECT_EQ(inputs->token.view(), "secret-token");
  EXPECT_EQ(inputs->server_key_text.view(), std::string(64, 'a'));
  ASSERT_TRUE(inputs->ca_text.has_value());
  EXPECT_EQ(inputs->ca_text->view(), "PEM");

  // A bare --ca-file counts as no CA file.
  options["--ca-file"] = std::nullopt;
  inputs = ReadEnrollInputs(options, DefaultEnv());
  ASSERT_TRUE(inputs.has_value());
  EXPECT_FALSE(inputs->ca_text.has_value());

  // The key file is read before the state directory is looked at.
  options["--server-job-key-file"] = big;
  options.erase("--state-dir");
  EXPECT_EQ(ReadEnrollInputs(options, DefaultEnv()).error(), big + " exceeds the input size limit");
}

TEST(EntryTest, BinaryReportsThroughStreamsAndExitStatus) {
  ProcessOutput usage = RunProgram(QUENLOW_AGENT_BINARY, {});
  EXPECT_EQ(usage.exit_status, 0);
  EXPECT_EQ(usage.out, UsageText());
  EXPECT_EQ(usage.err, "");

  ProcessOutput bogus = RunProgram(QUENLOW_AGENT_BINARY, {"bogus", "--x"});
  EXPECT_EQ(bogus.exit_status, 2);
  EXPECT_EQ(bogus.out, "");
  EXPECT_EQ(bogus.err, "Quenlow agent: unknown command bogus; run with help\n");

  TempDir dir;
  std::string token = dir.WriteFile("token", std::string(kTokenFileLimit + 1, 'x'));
  ProcessOutput big = RunProgram(
      QUENLOW_AGENT_BINARY, {"enroll", "--server-url", "https://cp.example", "--token-file", token,
                             "--server-job-key-file", "k", "--state-dir", "s"});
  EXPECT_EQ(big.exit_status, 2);
  EXPECT_EQ(big.out, "");
  EXPECT_EQ(big.err, "Quenlow agent: " + token + " exceeds the input size limit\n");
}

#if !defined(_WIN32)
// A FIFO as the token file ends the command at once (a plain open would
// wait for a writer forever); `timeout` turns a hang into a failure.
TEST(EntryTest, EnrollRefusesAFifoAsTokenFileWithoutHanging) {
  TempDir dir;
  const std::string fifo = dir.Join("token");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ProcessOutput result =
      RunProgram("timeout", {"20", QUENLOW_AGENT_BINARY, "enroll", "--server-url",
                             "https://cp.example", "--token-file", fifo, "--server-job-key-file",
                             "k", "--state-dir", dir.Join("s")});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Quenlow agent: cannot read " + fifo + " as UTF-8: not a regular file\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "s"));
}
#endif

}  // namespace
}  // namespace quenlow
