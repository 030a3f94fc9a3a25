// Every refusal of a job before the replay ledger: the reason, the report,
// the one log line, and that nothing ran and nothing entered the ledger.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "executor/job_test_support.h"
#include "state/state_records_codec.h"

namespace quenlow {
namespace {

using testing::ControlPlaneKey;
using testing::JobLine;
using testing::kDayMillis;
using testing::kJobTime;
using testing::PipelineHarness;
using testing::Sign;
using testing::ValidJob;

// The largest integer up to which a double holds every whole number exactly, 2^53 - 1. The cases
// below add one to it, which gives 2^53, the first value past that range.
constexpr UnixMillis kExactLimit = 9'007'199'254'740'991;

// Raises only a to f, which is enough for hex text: digits stay as they are, so "3fa" becomes
// "3FA". The signature keeps its length and its value and differs in letter case alone.
std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// A job of the refusal table: ValidJob() changed by `change`, then signed
// again when `resign` (so that only the change itself is wrong).
struct RefusalCase {
  std::string name;
  // Runs on a job that is already validly signed, so a change that leaves signature_hex alone
  // leaves it covering the old body.
  std::function<void(SignedJob&)> change;
  // False where signing again would hide what the row tests: a changed body would verify, and a
  // damaged signature would be replaced.
  bool resign;
  // Expected word for word in both the report and the log line.
  std::string reason;
};

// The seed of 64 threes differs from the 64 sevens of ControlPlaneKey(), so a signature made with
// this key is well formed but belongs to another key pair.
const AgentSigningKey& OtherKey() {
  static const AgentSigningKey key = *AgentSigningKey::FromSeedHex(std::string(64, '3'));
  return key;
}

// Rows with two defects pin the order of the checks, since only the earlier one may be named:
// version, envelope, payload size, signature text, signed body, signature, expiry, asset, verb.
// Swapping two neighbouring checks in the pipeline changes the reason of such a row.
std::vector<RefusalCase> RefusalCases() {
  return {
      {"version 2", [](SignedJob& j) { j.protocol_version = 2; }, true,
       "unsupported_protocol_version"},
      {"version 0", [](SignedJob& j) { j.protocol_version = 0; }, true,
       "unsupported_protocol_version"},
      {"version 2 and empty id",
       [](SignedJob& j) {
         j.protocol_version = 2;
         j.id.clear();
       },
       true, "unsupported_protocol_version"},
      {"empty id", [](SignedJob& j) { j.id.clear(); }, true, "invalid_envelope"},
      {"empty asset", [](SignedJob& j) { j.asset_id.clear(); }, true, "invalid_envelope"},
      {"empty verb", [](SignedJob& j) { j.verb.clear(); }, true, "invalid_envelope"},
      {"id of 129 bytes", [](SignedJob& j) { j.id = std::string(129, 'i'); }, true,
       "invalid_envelope"},
      {"asset of 129 bytes", [](SignedJob& j) { j.asset_id = std::string(129, 'a'); }, true,
       "invalid_envelope"},
      {"verb of 65 bytes", [](SignedJob& j) { j.verb = std::string(65, 'v'); }, true,
       "invalid_envelope"},
      {"signature text of 129 bytes", [](SignedJob& j) { j.signature_hex += "0"; }, false,
       "invalid_envelope"},
      {"oversized payload and empty verb",
       [](SignedJob& j) {
         // Larger than the payload that is refused for its size alone, yet the empty verb is what
         // gets named: the envelope is judged before the size.
         j.payload = std::string(70'000, 'p');
         j.verb.clear();
       },
       true, "invalid_envelope"},
      {"payload not UTF-8",
       [](SignedJob& j) {
         // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue one. The job keeps its
         // old signature, because a body that cannot be canonicalised cannot be signed.
         j.payload = {{"k", "\xC3\x28"}};
       },
       false, "invalid_signed_body"},
      {"payload of 65537 bytes", [](SignedJob& j) { j.payload = std::string(65'535, 'p'); }, true,
       "payload_too_large"},
      {"oversized payload and bad signature",
       [](SignedJob& j) {
         // The two quotes of a JSON string count as well, so 65,535 letters make a payload of
         // 65,537 bytes.
         j.payload = std::string(65'535, 'p');
         j.signature_hex = "zz";
       },
       false, "payload_too_large"},
      {"upper-case signature", [](SignedJob& j) { j.signature_hex = Upper(j.signature_hex); },
       false, "bad_signature"},
      {"signature of 127 digits", [](SignedJob& j) { j.signature_hex.pop_back(); }, false,
       "bad_signature"},
      {"signature with a non-digit", [](SignedJob& j) { j.signature_hex[5] = 'g'; }, false,
       "bad_signature"},
      {"empty signature", [](SignedJob& j) { j.signature_hex.clear(); }, false, "bad_signature"},
      {"bad signature text before an unsafe body",
       [](SignedJob& j) {
         // Pairs a body that cannot be canonicalised with a signature text that is not hex; the
         // text is judged first. The next row has the same payload under a well-formed signature
         // and gets invalid_signed_body instead.
         j.payload = {{"n", kExactLimit + 1}};
         j.signature_hex = "zz";
       },
       false, "bad_signature"},
      {"payload integer beyond the exact range",
       [](SignedJob& j) {
         j.payload = {{"n", kExactLimit + 1}};
       },
       false, "invalid_signed_body"},
      {"payload float out of range",
       [](SignedJob& j) {
         j.payload = {{"n", 1e300}};
       },
       false, "invalid_signed_body"},
      {"expiry beyond the exact range (before its own expiry check)",
       [](SignedJob& j) { j.not_after_unix_ms = kExactLimit + 1; }, false, "invalid_signed_body"},
      {"signed by another key", [](SignedJob& j) { Sign(j, OtherKey(), SigningDomain::kJob); },
       false, "bad_signature"},
      {"signed under the sync domain",
       [](SignedJob& j) { Sign(j, ControlPlaneKey(), SigningDomain::kAgentSync); }, false,
       "bad_signature"},
      {"verb changed after signing", [](SignedJob& j) { j.verb = "inventory.collect"; }, false,
       "bad_signature"},
      {"payload changed after signing",
       [](SignedJob& j) {
         j.payload = {{"a", 1}};
       },
       false, "bad_signature"},
      {"expiry changed after signing", [](SignedJob& j) { j.not_after_unix_ms += 1; }, false,
       "bad_signature"},
      {"bad signature and expired",
       [](SignedJob& j) {
         j.not_after_unix_ms = kJobTime - 1;
         // Puts a different digit first whatever was there, 1 for 0 and 0 for anything else, so
         // the text stays 128 hex digits and gets as far as verification.
         j.signature_hex[0] = j.signature_hex[0] == '0' ? '1' : '0';
       },
       false, "bad_signature"},
      {"expired", [](SignedJob& j) { j.not_after_unix_ms = kJobTime - 1; }, true, "expired"},
      {"expired long ago", [](SignedJob& j) { j.not_after_unix_ms = -kExactLimit; }, true,
       "expired"},
      {"expiry too far", [](SignedJob& j) { j.not_after_unix_ms = kJobTime + kDayMillis + 1; },
       true, "expiry_too_far"},
      {"expired and for another asset",
       [](SignedJob& j) {
         j.not_after_unix_ms = kJobTime - 1;
         j.asset_id = "asset-2";
       },
       true, "expired"},
      {"another asset", [](SignedJob& j) { j.asset_id = "asset-2"; }, true, "wrong_asset"},
      {"asset differing in case", [](SignedJob& j) { j.asset_id = "Asset-1"; }, true,
       "wrong_asset"},
      {"another asset and an unknown verb",
       [](SignedJob& j) {
         j.asset_id = "asset-2";
         j.verb = "shell.exec";
       },
       true, "wrong_asset"},
      {"unknown verb", [](SignedJob& j) { j.verb = "shell.exec"; }, true, "unknown_verb"},
      {"known verb with a trailing space", [](SignedJob& j) { j.verb = "metrics.report "; }, true,
       "unknown_verb"},
      {"read-only verb not allowed", [](SignedJob& j) { j.verb = "patch.scan"; }, true,
       "verb_not_allowed"},
      {"mutating verb not allowed", [](SignedJob& j) { j.verb = "script.run"; }, true,
       "verb_not_allowed"},
      {"mutating verb allowed", [](SignedJob& j) { j.verb = "patch.apply"; }, true,
       "mutation_consent_unavailable"},
  };
}

TEST(JobRefusalTest, EachRefusalIsReportedLoggedAndRunsNothing) {
  for (const RefusalCase& c : RefusalCases()) {
    SCOPED_TRACE(c.name);
    // A new harness for each row starts with an empty log, ledger and queue, which the exact
    // comparisons below depend on.
    PipelineHarness harness;
    SignedJob job = ValidJob();
    c.change(job);
    // Must follow the change, so that the new signature covers the changed fields.
    if (c.resign) Sign(job);

    const JobOutcome outcome = harness.Process(job);

    // A missing report ends the whole test, not just this row, because the report is dereferenced
    // next.
    ASSERT_TRUE(outcome.report.has_value());
    // The report repeats the id as it arrived, even when it is empty or 129 bytes long.
    const JobReport expected{job.id, JobStatus::kRefused, c.reason, std::nullopt, false, true};
    EXPECT_EQ(*outcome.report, expected);
    EXPECT_TRUE(outcome.queued);
    // A refusal ends only its own job; the jobs after it may still run.
    EXPECT_FALSE(outcome.end_job_step);
    // JobLine() puts asset-1 in every line, so a job addressed to asset-2 is still logged under
    // the agent's own asset.
    EXPECT_EQ(harness.log.Lines(),
              std::vector<std::string>{
                  JobLine(kJobTime, "job.refused", job.id, job.verb, "refused", c.reason)});
    EXPECT_EQ(harness.handlers.runs, 0);
    EXPECT_TRUE(harness.state().job_ledger.empty());
    EXPECT_EQ(harness.QueuedReports(), std::vector<nlohmann::json>{JobReportAsJsonValue(expected)});
    EXPECT_TRUE(harness.warnings.empty());
  }
}

TEST(JobRefusalTest, ARefusalWhoseLogLineFailsSaysSoInItsReport) {
  PipelineHarness harness;
  harness.log.failing_actions = {"job.refused"};
  SignedJob job = ValidJob();
  job.verb = "shell.exec";
  // Signed again after the change, so that the verb is the only thing wrong.
  Sign(job);

  const JobOutcome outcome = harness.Process(job);

  ASSERT_TRUE(outcome.report.has_value());
  EXPECT_EQ(outcome.report->reason, "unknown_verb");
  // The failed append shows up in this member alone: the reason stays the same and the report is
  // still queued.
  EXPECT_FALSE(outcome.report->local_log_recorded);
  EXPECT_TRUE(outcome.queued);
}

TEST(JobRefusalTest, ARefusedJobLeavesNoTraceAndIsJudgedAgainWhenItComesBack) {
  PipelineHarness harness;
  SignedJob job = ValidJob();
  // One millisecond more than the day a job's expiry may lie ahead.
  job.not_after_unix_ms = kJobTime + kDayMillis + 1;
  Sign(job);
  ASSERT_EQ(harness.Process(job).report->reason, "expiry_too_far");

  // A day later the same job lies within the window and runs.
  harness.clock = kJobTime + kDayMillis;
  // The job goes in unchanged, with its first signature. Its expiry is now 1 ms ahead, so it is
  // neither past nor too far.
  const JobOutcome again = harness.Process(job);

  EXPECT_EQ(again.report->status, JobStatus::kSucceeded);
  // A ledger entry left by the refusal would have made this delivery a duplicate.
  EXPECT_FALSE(again.report->duplicate);
  EXPECT_EQ(harness.handlers.runs, 1);
}

}  // namespace
}  // namespace quenlow
