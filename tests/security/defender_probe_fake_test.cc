// The probe against scripted children: what it starts, how it waits, and the
// unavailable record whenever anything goes wrong.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "security/defender_probe.h"
#include "security/defender_script.h"
#include "support/fake_process_launcher.h"

namespace quenlow {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::FakeChild;

// Runs the whole probe against a fake launcher whose children have a scripted output, exit status
// and faults, then compares the returned record and what became of the child. The fixture's Probe
// queues one child, builds a fresh probe over the shared launcher and a two-step clock, and
// returns its answer. The launcher keeps its list of started children between calls, so a check
// made after several probes has to look at the last one or clear the list first. The clock gives
// kStart on its first reading in a probe and kEnd afterwards, which lets a test tell the two
// moments apart.
constexpr UnixMillis kStart = 1'700'000'000'000;
// The clock after the child has answered.
constexpr UnixMillis kEnd = kStart + 60'000;
const std::string kSystemDirectory = "C:\\Windows\\system32";

// Must stay in step with AvailableStatus, which holds the same values as a record. The reading
// lies 20 s after kStart, between the two clock values, and the signatures are one day (86 400 000
// ms) older than kStart.
Json AvailableReply() {
  return Json{{"schema", 1},
              {"observed_at_ms", kStart + 20'000},
              {"available", true},
              {"mode", "Normal"},
              {"antivirus_enabled", true},
              {"realtime_enabled", true},
              {"tamper_protected", true},
              {"signature_version", "1.403.1234.0"},
              {"signature_updated_ms", kStart - 86'400'000}};
}

DefenderStatus AvailableStatus() {
  DefenderStatus status;
  status.observed_at_ms = kStart + 20'000;
  status.available = true;
  status.mode = "Normal";
  status.antivirus_enabled = true;
  status.realtime_enabled = true;
  status.tamper_protected = true;
  status.signature_version = "1.403.1234.0";
  status.signature_updated_ms = kStart - 86'400'000;
  return status;
}

FakeChild Printing(std::string output, std::int64_t exit_code = 0) {
  FakeChild child;
  child.output = std::move(output);
  child.exit_code = exit_code;
  return child;
}

// `text` followed by blanks up to `size` bytes (blanks after the object are
// allowed).
std::string PaddedTo(std::string text, std::size_t size) {
  // Resizing also cuts: `size` must be at least the length of `text`, or the object would lose its
  // end.
  text.resize(size, ' ');
  return text;
}

class DefenderProbeFakeTest : public ::testing::Test {
 protected:
  DefenderStatus Probe(std::optional<FakeChild> child,
                       DefenderProbeTiming timing = {.deadline = 2s, .poll_interval = 1ms}) {
    // Without a child nothing is queued, which suits a probe that should give up before it starts
    // a program.
    if (child.has_value()) launcher_.children.push_back(std::move(*child));
    // Each probe has to see kStart first. Without the reset, a second call in the same test would
    // read kEnd at once and its unavailable record would carry the wrong time.
    clock_reads_ = 0;
    DefenderProbe probe(DefenderProbeDependencies{
        .launcher = launcher_,
        .wall_clock = [this] { return clock_reads_++ == 0 ? kStart : kEnd; },
        .system_directory = [this] { return system_directory_; },
        .timing = timing,
    });
    return probe.probe_defender();
  }

  // The child started last was ended and reaped, and its reader released.
  void ExpectCleanedUp(bool killed) {
    // Stops this helper before back() is called on an empty list, which would be undefined
    // behaviour.
    ASSERT_FALSE(launcher_.started.empty());
    const testing::FakeChildRecord& child = *launcher_.started.back();
    EXPECT_TRUE(child.waited);
    EXPECT_EQ(child.killed, killed);
  }

  testing::FakeProcessLauncher launcher_;
  std::optional<std::string> system_directory_ = kSystemDirectory;
  int clock_reads_ = 0;
};

TEST_F(DefenderProbeFakeTest, ValidReplyIsTheAnswer) {
  EXPECT_EQ(Probe(Printing(AvailableReply().dump())), AvailableStatus());
  ExpectCleanedUp(/*killed=*/false);

  ASSERT_EQ(launcher_.started.size(), 1u);
  const testing::FakeChildRecord& child = *launcher_.started[0];
  EXPECT_EQ(child.path, "C:\\Windows\\system32\\WindowsPowerShell/v1.0/powershell.exe");
  EXPECT_FALSE(child.opened);
  EXPECT_EQ(child.command.arguments,
            (std::vector<std::string>{"-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
                                      std::string(kDefenderScript)}));
  EXPECT_EQ(child.command.environment.removed_names,
            (std::vector<std::string>{"PSModulePath", "PSExecutionPolicyPreference"}));
}

TEST_F(DefenderProbeFakeTest, UnavailableReplyKeepsItsOwnTime) {
  // The odd 7 ms tell the reply's own time from the kStart of a failed probe, which would
  // otherwise give the same kind of record.
  const Json reply = {{"schema", 1}, {"observed_at_ms", kStart + 7}, {"available", false}};
  EXPECT_EQ(Probe(Printing(reply.dump())), UnavailableDefenderStatus(kStart + 7));
}

TEST_F(DefenderProbeFakeTest, ReplyIsJudgedByTheClockAtTheEnd) {
  // Ahead of the start by more than 5 minutes, but within 5 minutes of the
  // clock read after the child answered.
  Json reply = AvailableReply();
  // This is kStart + 360 000, so a check against the first clock reading would refuse it; against
  // kEnd it is exactly at the limit.
  reply["observed_at_ms"] = kEnd + 300'000;
  DefenderStatus expected = AvailableStatus();
  expected.observed_at_ms = kEnd + 300'000;
  EXPECT_EQ(Probe(Printing(reply.dump())), expected);

  // One millisecond past the limit refuses the reply, and the record then falls back to kStart,
  // not to kEnd or the reply's time.
  reply["observed_at_ms"] = kEnd + 300'001;
  EXPECT_EQ(Probe(Printing(reply.dump())), UnavailableDefenderStatus(kStart));
}

TEST_F(DefenderProbeFakeTest, OutputOfExactlyTheLimitIsRead) {
  EXPECT_EQ(Probe(Printing(PaddedTo(AvailableReply().dump(), 8192))), AvailableStatus());
}

// Every way the probe can fail ends in the unavailable record with the time
// the probe started, and leaves no child behind.
TEST_F(DefenderProbeFakeTest, FailuresGiveTheUnavailableRecord) {
  Json with_mode = {
      {"schema", 1}, {"observed_at_ms", kStart}, {"available", false}, {"mode", "Normal"}};
  Json extra = AvailableReply();
  extra["engine_version"] = "1.1.24010.10";
  Json early = AvailableReply();
  // One millisecond before the year 2000 began in UTC, the earliest update time accepted.
  early["signature_updated_ms"] = 946684799999;

  FakeChild never_ends = Printing("");
  never_ends.exit_code = std::nullopt;
  FakeChild holds_output = Printing(AvailableReply().dump());
  holds_output.output_survives_kill = true;
  FakeChild poll_fails = Printing(AvailableReply().dump());
  poll_fails.poll_fails = true;
  FakeChild read_fails = Printing(AvailableReply().dump());
  read_fails.read_fails = true;
  FakeChild no_output = Printing(AvailableReply().dump());
  no_output.output_unavailable = true;

  struct Case {
    std::string name;
    FakeChild child;
    // Expected even for a child that ended by itself, as with exit 1 or 8193 bytes. It is false
    // where the output was complete and the exit status 0, and only the text was refused.
    bool killed;
  };
  const Case cases[] = {
      {"available false with a mode", Printing(with_mode.dump()), false},
      {"extra member", Printing(extra.dump()), false},
      {"signatures from 1999", Printing(early.dump()), false},
      {"repeated member",
       Printing(R"({"schema":1,"schema":1,"observed_at_ms":5,"available":false})"), false},
      {"not JSON", Printing("Get-MpComputerStatus : not found"), false},
      {"empty output", Printing(""), false},
      {"8193 bytes and exit 0", Printing(PaddedTo(AvailableReply().dump(), 8193)), true},
      {"exit 1 with a valid reply", Printing(AvailableReply().dump(), 1), true},
      {"still running at the deadline", never_ends, true},
      {"ended but its output held open", holds_output, true},
      {"exit status unreadable", poll_fails, true},
      {"output unreadable", read_fails, true},
      {"no output pipe", no_output, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves just this case's child in the list, so ExpectCleanedUp cannot pass on the child of an
    // earlier case.
    launcher_.started.clear();
    // The short deadline matters for the children that never end or keep their output open, since
    // those probes wait it out.
    EXPECT_EQ(Probe(c.child, {.deadline = 100ms, .poll_interval = 1ms}),
              UnavailableDefenderStatus(kStart));
    ExpectCleanedUp(c.killed);
  }
}

TEST_F(DefenderProbeFakeTest, ProgramThatCannotStart) {
  FakeChild start_fails;
  start_fails.start_fails = true;
  EXPECT_EQ(Probe(start_fails), UnavailableDefenderStatus(kStart));
}

TEST_F(DefenderProbeFakeTest, NoSystemDirectoryStartsNothing) {
  system_directory_ = std::nullopt;
  EXPECT_EQ(Probe(std::nullopt), UnavailableDefenderStatus(kStart));
  // The unavailable record alone would not show that the probe stopped before it turned to the
  // launcher.
  EXPECT_TRUE(launcher_.open_programs_at_start.empty());
}

TEST_F(DefenderProbeFakeTest, OutputArrivingAfterTheExitIsAwaited) {
  FakeChild slow = Printing(AvailableReply().dump());
  // Well inside the default deadline of 2 s, so an exit seen before the output must not count as a
  // failure, nor lead to a kill.
  slow.output_delay = 50ms;
  EXPECT_EQ(Probe(slow), AvailableStatus());
  ExpectCleanedUp(/*killed=*/false);
}

}  // namespace
}  // namespace quenlow
