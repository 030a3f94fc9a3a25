// A job that passes every check: the durable records around the handler,
// the log lines, the limits on what comes back, and at-most-once execution
// for every way the same job can come back.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "executor/handler_reason.h"
#include "executor/job_test_support.h"
#include "state/queue_test_support.h"
#include "state/replay_ledger.h"
#include "state/state_records_codec.h"

namespace quenlow {
namespace {

using testing::BodyOfEncodedSize;
using testing::JobLine;
using testing::JobTestState;
using testing::kDayMillis;
using testing::kJobTime;
using testing::LoadedState;
using testing::PipelineHarness;
using testing::Sign;
using testing::ValidJob;

using testing::kOk;

TEST(JobPipelineTest, AnAdmittedJobRunsOnceBetweenTwoDurableRecords) {
  PipelineHarness harness;
  const SignedJob job = ValidJob();
  // The handler sees the started entry on disk; the report is queued at the
  // clock of its own moment.
  harness.handlers.on_run = [&] {
    // Reading the file from inside the handler proves the order: the started record is on disk
    // before the handler does any work. If it were written later, a crash during the run would
    // leave no trace and the job could run twice.
    const AgentState on_disk = LoadedState(harness.dir.path().string());
    const JobLedgerEntry started{job.signature_hex, job.not_after_unix_ms, JobStarted{kJobTime}};
    EXPECT_EQ(ReplayLedger::lookup(on_disk, "job-1"), started);
    // Both log lines below keep the job time fixed at the start, while the queued event is stamped
    // 250 ms later.
    harness.clock = kJobTime + 250;
  };

  const JobOutcome outcome = harness.Process(job);

  const JobReport expected{"job-1", JobStatus::kSucceeded, std::nullopt, kOk, false, true};
  ASSERT_TRUE(outcome.report.has_value());
  EXPECT_EQ(*outcome.report, expected);
  EXPECT_TRUE(outcome.queued);
  EXPECT_FALSE(outcome.end_job_step);
  EXPECT_EQ(harness.handlers.verbs, std::vector<std::string>{"metrics.report"});
  EXPECT_EQ(
      harness.log.Lines(),
      (std::vector<std::string>{
          JobLine(kJobTime, "job.started", "job-1", "metrics.report", "executing", std::nullopt),
          JobLine(kJobTime, "job.finished", "job-1", "metrics.report", "succeeded", std::nullopt),
      }));
  EXPECT_EQ(harness.log.last_path, harness.dir.Join("quenlow.log"));

  // The ledger holds the report as it was before its closing line.
  JobReport stored = expected;
  stored.local_log_recorded = false;
  // Signature and expiry are kept next to the report. The signature is what later tells a repeat
  // of this job from another job under the same id.
  const JobLedgerEntry finished{job.signature_hex, job.not_after_unix_ms, JobFinished{stored}};
  const AgentState on_disk = LoadedState(harness.dir.path().string());
  EXPECT_EQ(on_disk, harness.state());
  EXPECT_EQ(ReplayLedger::lookup(on_disk, "job-1"), finished);
  ASSERT_EQ(on_disk.pending_events.size(), 1u);
  const OutboundEvent& event = on_disk.pending_events[0];
  // The id joins the asset id and a sixteen-digit number, which is all zeros for this first event.
  EXPECT_EQ(event.event_id, "asset-1:0000000000000000");
  EXPECT_EQ(event.kind, EventKind::kJobResult);
  EXPECT_EQ(event.captured_at_unix_ms, kJobTime + 250);
  // An absent reason is left out of the body altogether and not sent as null.
  EXPECT_EQ(event.body, nlohmann::json::parse(R"({"duplicate":false,"job_id":"job-1",)"
                                              R"("local_log_recorded":true,)"
                                              R"("result":{"ok":true},"status":"succeeded"})"));
  EXPECT_TRUE(harness.warnings.empty());
}

// The job time is the later of the clock and the stored maximum. A clock one hour behind still
// gives kJobTime, so setting the clock back cannot bring an expired job back to life.
TEST(JobPipelineTest, TheJobTimeNeverGoesBelowTheStoredMaximum) {
  struct Case {
    std::string name;
    UnixMillis clock;
    UnixMillis job_time;
  };
  const Case cases[] = {
      {"clock ahead", kJobTime + 5'000, kJobTime + 5'000},
      {"clock behind", kJobTime - 3'600'000, kJobTime},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineHarness harness;
    harness.clock = c.clock;

    harness.Process(ValidJob());

    ASSERT_FALSE(harness.log.entries.empty());
    EXPECT_EQ(harness.log.entries[0].at_unix_ms, c.job_time);
    // The maximum moves only upwards: it follows the clock that is ahead and stays put for the one
    // that is behind.
    EXPECT_EQ(LoadedState(harness.dir.path().string()).max_seen_unix_ms, c.job_time);
    const auto entry = ReplayLedger::lookup(harness.state(), "job-1");
    ASSERT_TRUE(entry.has_value());
  }
}

// The window includes both ends. A job expiring exactly at the job time still runs, as does one
// expiring exactly a day later; one millisecond outside on either side is refused, with a
// different reason for each side.
TEST(JobPipelineTest, BothEndsOfTheExpiryWindowPass) {
  struct Case {
    UnixMillis ahead;
    JobStatus status;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {0, JobStatus::kSucceeded, std::nullopt},
      {kDayMillis, JobStatus::kSucceeded, std::nullopt},
      {-1, JobStatus::kRefused, "expired"},
      {kDayMillis + 1, JobStatus::kRefused, "expiry_too_far"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ahead);
    PipelineHarness harness;
    SignedJob job = ValidJob();
    job.not_after_unix_ms = kJobTime + c.ahead;
    // Signed after the expiry is set, so a refusal comes from the window and not from a stale
    // signature.
    Sign(job);

    const JobOutcome outcome = harness.Process(job);

    EXPECT_EQ(outcome.report->status, c.status);
    EXPECT_EQ(outcome.report->reason, c.reason);
    EXPECT_EQ(harness.handlers.runs, c.status == JobStatus::kSucceeded ? 1 : 0);
  }
}

// The limit of 64 KiB applies to the encoded payload and includes the limit itself.
TEST(JobPipelineTest, APayloadOf65536BytesIsAdmittedAndOneMoreIsNot) {
  for (std::size_t size : {std::size_t{65'536}, std::size_t{65'537}}) {
    SCOPED_TRACE(size);
    PipelineHarness harness;
    SignedJob job = ValidJob();
    job.payload = BodyOfEncodedSize(size);
    Sign(job);

    const JobOutcome outcome = harness.Process(job);

    if (size == 65'536) {
      EXPECT_EQ(outcome.report->status, JobStatus::kSucceeded);
      EXPECT_EQ(harness.handlers.runs, 1);
    } else {
      // The refusal comes before execution, so the handler never sees the larger payload.
      EXPECT_EQ(outcome.report->reason, "payload_too_large");
      EXPECT_EQ(harness.handlers.runs, 0);
    }
  }
}

// A result over 12288 encoded bytes, or one that cannot be sent faithfully, is replaced as a whole
// and never shortened. The integer limit is 2^53 - 1, the end of the range in which a double holds
// each integer exactly. All rejected cases share the reason result_too_large, including those that
// are small.
TEST(JobPipelineTest, AResultMustFitTheLimitAndBeSendable) {
  struct Case {
    std::string name;
    nlohmann::json result;
    bool reported;
  };
  const Case cases[] = {
      {"12288 bytes", BodyOfEncodedSize(12'288), true},
      {"12289 bytes", BodyOfEncodedSize(12'289), false},
      {"largest exact integer", {{"n", 9'007'199'254'740'991ull}}, true},
      {"integer beyond the exact range", {{"n", 9'007'199'254'740'992ull}}, false},
      {"text that is not UTF-8", {{"name", "\xFF"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineHarness harness;
    harness.handlers.answer = c.result;

    const JobOutcome outcome = harness.Process(ValidJob());

    if (c.reported) {
      EXPECT_EQ(*outcome.report,
                (JobReport{"job-1", JobStatus::kSucceeded, std::nullopt, c.result, false, true}));
    } else {
      // The handler has run by now, so the job counts as failed and not as refused.
      EXPECT_EQ(*outcome.report, (JobReport{"job-1", JobStatus::kFailed, "result_too_large",
                                            std::nullopt, false, true}));
      EXPECT_EQ(harness.log.Lines().back(),
                JobLine(kJobTime, "job.finished", "job-1", "metrics.report", "failed",
                        "result_too_large"));
    }
    // The replacement report has no result, so it can be queued even when the original could not
    // be sent.
    EXPECT_TRUE(outcome.queued);
  }
}

// Reasons are limited to 128 bytes. In the long text the euro sign takes bytes 127 to 129 and
// would be split, so the cut falls back to 126; with one letter fewer in front it ends at 128 and
// stays. An empty error gets a general reason, and an invalid byte becomes the three-byte
// replacement character.
TEST(JobPipelineTest, AHandlerErrorBecomesTheReasonCutAtACharacterBoundary) {
  // 126 ASCII bytes, then the euro sign (bytes 127 to 129), then more.
  const std::string long_text = std::string(126, 'a') + "\xE2\x82\xAC" + std::string(171, 'b');
  ASSERT_EQ(long_text.size(), 300u);
  struct Case {
    std::string name;
    std::string error;
    std::string reason;
  };
  const Case cases[] = {
      {"300 bytes", long_text, std::string(126, 'a')},
      {"exactly 128 bytes", std::string(128, 'c'), std::string(128, 'c')},
      {"euro sign ending at byte 128", std::string(125, 'a') + "\xE2\x82\xAC",
       std::string(125, 'a') + "\xE2\x82\xAC"},
      {"empty", "", "handler_failed"},
      {"reason code", "collector_not_configured", "collector_not_configured"},
      {"not UTF-8", "bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineHarness harness;
    harness.handlers.answer = Err(c.error);

    const JobOutcome outcome = harness.Process(ValidJob());

    EXPECT_EQ(*outcome.report,
              (JobReport{"job-1", JobStatus::kFailed, c.reason, std::nullopt, false, true}));
    // The log line carries the shortened reason, the same text as the report.
    EXPECT_EQ(harness.log.Lines().back(),
              JobLine(kJobTime, "job.finished", "job-1", "metrics.report", "failed", c.reason));
    EXPECT_TRUE(outcome.queued);
  }
}

TEST(JobPipelineTest, HandlerReasonNeverSplitsACharacterOrExceedsTheLimit) {
  // Every position of a four-byte character around the limit.
  for (std::size_t prefix = 120; prefix <= 128; ++prefix) {
    const std::string text = std::string(prefix, 'x') + "\xF0\x9F\x98\x80" + "tail";
    const std::string reason = HandlerFailureReason(text);
    EXPECT_LE(reason.size(), 128u);
    // When the character fits, the rest of the limit is filled from the tail: a prefix of 120
    // keeps all of the text, a prefix of 121 loses its last letter.
    EXPECT_EQ(reason, prefix + 4 <= 128 ? text.substr(0, std::min<std::size_t>(128, text.size()))
                                        : std::string(prefix, 'x'));
  }
}

// The ledger holds 512 entries. With 511 the new job takes the last place and runs; with 512 its
// start cannot be recorded, and a job without a started record must not run.
TEST(JobPipelineTest, AFullLedgerFailsTheJobWithoutRunningIt) {
  for (std::size_t entries : {std::size_t{511}, std::size_t{512}}) {
    SCOPED_TRACE(entries);
    AgentState state = JobTestState();
    for (std::size_t i = 0; i < entries; ++i) {
      // The entries have a day left, so the outcome does not depend on how expired ones are
      // treated.
      state.job_ledger["old-" + std::to_string(i)] = {std::string(128, 'e'), kJobTime + kDayMillis,
                                                      JobStarted{kJobTime}};
    }
    PipelineHarness harness(state);

    const JobOutcome outcome = harness.Process(ValidJob());

    if (entries == 511) {
      EXPECT_EQ(outcome.report->status, JobStatus::kSucceeded);
      EXPECT_EQ(harness.state().job_ledger.size(), 512u);
      continue;
    }
    EXPECT_EQ(*outcome.report, (JobReport{"job-1", JobStatus::kFailed, "local_state_unavailable",
                                          std::nullopt, false, true}));
    EXPECT_EQ(harness.log.Lines(),
              std::vector<std::string>{JobLine(kJobTime, "job.failed", "job-1", "metrics.report",
                                               "not_executed", "local_state_unavailable")});
    EXPECT_EQ(harness.handlers.runs, 0);
    EXPECT_EQ(harness.state().job_ledger.size(), 512u);
    // The reason is the same as for a failed commit, but a full ledger does not close the store,
    // so the report can still be queued.
    EXPECT_FALSE(harness.store().fail_closed());
    EXPECT_TRUE(outcome.queued);
  }
}

// Covers a success and a failure alike: a failed job is final too and is not tried again when it
// is redelivered.
TEST(JobPipelineTest, TheSameJobAgainGetsTheStoredReportAndNeverRunsTwice) {
  struct Case {
    std::string name;
    Result<nlohmann::json> answer;
    JobReport first;
  };
  const Case cases[] = {
      {"succeeded", kOk, {"job-1", JobStatus::kSucceeded, std::nullopt, kOk, false, true}},
      {"failed",
       Err("probe broke"),
       {"job-1", JobStatus::kFailed, "probe broke", std::nullopt, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineHarness harness;
    harness.handlers.answer = c.answer;
    const SignedJob job = ValidJob();
    // The first delivery runs the handler and stores the report that the next two must repeat.
    ASSERT_EQ(*harness.Process(job).report, c.first);
    harness.log.Clear();

    const JobOutcome second = harness.Process(job);
    // The second delivery is answered by the running process, the third from what the restart
    // loaded from disk.
    harness.Restart();
    const JobOutcome third = harness.Process(job);

    JobReport duplicate = c.first;
    duplicate.duplicate = true;
    EXPECT_EQ(*second.report, duplicate);
    EXPECT_EQ(*third.report, duplicate);
    EXPECT_EQ(harness.handlers.runs, 1);
    // The line repeats the reason of the first run: none for the success, the handler's error for
    // the failure.
    const std::string line = JobLine(kJobTime, "job.duplicate", "job-1", "metrics.report",
                                     "not_reexecuted", c.first.reason);
    EXPECT_EQ(harness.log.Lines(), (std::vector<std::string>{line, line}));
    // Each delivery queues a report of its own, so a repeated job is answered again and not
    // silently dropped. The copies differ from the first only in the duplicate flag.
    EXPECT_EQ(
        harness.QueuedReports(),
        (std::vector<nlohmann::json>{JobReportAsJsonValue(c.first), JobReportAsJsonValue(duplicate),
                                     JobReportAsJsonValue(duplicate)}));
  }
}

TEST(JobPipelineTest, ADuplicateWhoseLogLineFailsSaysSo) {
  PipelineHarness harness;
  const SignedJob job = ValidJob();
  harness.Process(job);
  // Set only after the first delivery, whose own lines are therefore recorded. The false flag
  // below belongs to the repeat alone.
  harness.log.failing_actions = {"job.duplicate"};

  const JobOutcome again = harness.Process(job);

  EXPECT_TRUE(again.report->duplicate);
  EXPECT_FALSE(again.report->local_log_recorded);
  EXPECT_EQ(harness.handlers.runs, 1);
}

// A started record without a finished one does not show whether the handler did its work. Running
// it again could do that work twice, so the job is reported as failed with an unknown state.
TEST(JobPipelineTest, AJobStartedBeforeACrashIsNeverRunAgain) {
  const SignedJob job = ValidJob();
  // Signature and expiry match the delivered job, which makes this a repeat and not a conflict.
  const JobLedgerEntry started{job.signature_hex, job.not_after_unix_ms, JobStarted{kJobTime - 10}};
  AgentState state = JobTestState();
  state.job_ledger["job-1"] = started;
  PipelineHarness harness(state);

  const JobOutcome outcome = harness.Process(job);

  EXPECT_EQ(*outcome.report, (JobReport{"job-1", JobStatus::kFailed, "execution_state_unknown",
                                        std::nullopt, true, true}));
  EXPECT_EQ(harness.log.Lines(), std::vector<std::string>{JobLine(
                                     kJobTime, "job.recovered_unknown", "job-1", "metrics.report",
                                     "not_reexecuted", "execution_state_unknown")});
  EXPECT_EQ(harness.handlers.runs, 0);
  // The entry is left at started and not turned into a finished one, so a further delivery meets
  // the same record.
  EXPECT_EQ(ReplayLedger::lookup(harness.state(), "job-1"), started);
  EXPECT_TRUE(outcome.queued);
}

TEST(JobPipelineTest, AKnownIdWithAnotherSignatureIsAConflictAndLeavesTheEntry) {
  const SignedJob job = ValidJob();
  std::string other_signature = job.signature_hex;
  // Changes one digit to a value it cannot already have, so the two signatures are sure to differ.
  other_signature[0] = other_signature[0] == '0' ? '1' : '0';
  // One entry is still started and one is finished. The signature decides before either state
  // counts, so neither the unknown-state answer nor the stored result is given out.
  const JobLedgerEntry entries[] = {
      {other_signature, job.not_after_unix_ms, JobStarted{kJobTime - 10}},
      {other_signature, job.not_after_unix_ms,
       JobFinished{{"job-1", JobStatus::kSucceeded, std::nullopt, kOk, false, false}}},
  };
  for (const JobLedgerEntry& entry : entries) {
    AgentState state = JobTestState();
    state.job_ledger["job-1"] = entry;
    PipelineHarness harness(state);

    const JobOutcome outcome = harness.Process(job);

    // The report is not marked as a duplicate: it concerns a different job that happens to use a
    // known id.
    EXPECT_EQ(*outcome.report, (JobReport{"job-1", JobStatus::kRefused, "job_id_conflict",
                                          std::nullopt, false, true}));
    EXPECT_EQ(harness.log.Lines(),
              std::vector<std::string>{JobLine(kJobTime, "job.refused", "job-1", "metrics.report",
                                               "refused", "job_id_conflict")});
    EXPECT_EQ(harness.handlers.runs, 0);
    // The entry on disk still belongs to the first job, so its own repeats are still recognized.
    EXPECT_EQ(ReplayLedger::lookup(LoadedState(harness.dir.path().string()), "job-1"), entry);
  }
}

TEST(JobPipelineTest, AThrowingHandlerFailsTheJob) {
  PipelineHarness harness;
  // The exception must not leave Process, or the started record would stay open and no report
  // would be queued. Its text is not passed on; the reason is the general handler_failed, as for
  // an empty error.
  harness.handlers.on_run = [] { throw std::runtime_error("boom"); };

  const JobOutcome outcome = harness.Process(ValidJob());

  EXPECT_EQ(*outcome.report,
            (JobReport{"job-1", JobStatus::kFailed, "handler_failed", std::nullopt, false, true}));
  EXPECT_TRUE(outcome.queued);
}

}  // namespace
}  // namespace quenlow
