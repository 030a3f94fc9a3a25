/*
 * Builds the jobs and the surroundings that the pipeline tests run against. One fixed key signs
 * the jobs, and its public half goes into both the stored state and the job context, so a job from
 * ValidJob() verifies. PipelineHarness owns the store, log, handlers and clock; each Process()
 * call makes a new pipeline over them, so the ledger and the queue carry over from one job to the
 * next. Tests set the clock or the failure switches first, process a job, then read the recorded
 * lines, runs and events.
 */
#include "executor/job_test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "state/action_log_line.h"
#include "state/outbound_spool.h"
#include "state/queue_test_support.h"
#include "state/sample_state.h"
#include "trust/canonical_json.h"

namespace quenlow::testing {
namespace {

// Takes the key through its hex form and the parser for server keys. It throws on failure because
// gtest's ASSERT macros cannot be used in a function that returns a value.
Ed25519PublicKey ControlPlanePublicKey() {
  Result<Ed25519PublicKey> key = ParseServerKey(ControlPlaneKey().PublicKeyHex());
  if (!key.has_value()) throw std::runtime_error("test key: " + key.error());
  return *key;
}

}  // namespace

// Made once, on first use. The seed is fixed and Ed25519 signing is deterministic, so the same job
// gets the same signature in every run.
const AgentSigningKey& ControlPlaneKey() {
  static const AgentSigningKey key = [] {
    Result<AgentSigningKey> made = AgentSigningKey::FromSeedHex(std::string(64, '7'));
    if (!made.has_value()) throw std::runtime_error("test key: " + made.error());
    return std::move(made).value();
  }();
  return key;
}

AgentState JobTestState() {
  AgentState state = EnrolledState();
  state.asset_id = "asset-1";
  // patch.apply is a mutating verb; allowing it lets a job get past the allow list to the consent
  // check.
  state.allowed_verbs = {"inventory.collect", "metrics.report", "patch.apply", "service.status"};
  state.server_job_key_hex = ControlPlaneKey().PublicKeyHex();
  state.max_seen_unix_ms = kJobTime;
  return state;
}

SignedJob ValidJob(const std::string& id) {
  SignedJob job;
  job.protocol_version = 1;
  job.id = id;
  job.asset_id = "asset-1";
  job.verb = "metrics.report";
  job.payload = nlohmann::json::object();
  job.not_after_unix_ms = kJobTime + 60'000;
  // Comes last, because the signature covers the members set above. A test that changes one of
  // them afterwards has to call Sign() again or expect a refusal.
  Sign(job);
  return job;
}

void Sign(SignedJob& job, const AgentSigningKey& key, SigningDomain domain) {
  Result<SecretString> canonical = CanonicalJson::SignedBody(SignedJobBody(job));
  // The 128 zeros have the length of a real signature, 64 bytes in hex, so such a job is not
  // refused for the form of its signature text.
  job.signature_hex =
      canonical.has_value() ? SignHex(domain, canonical->view(), key) : std::string(128, '0');
}

Status RecordingLog::Append(const std::string& log_path, const ActionLogEntry& entry) {
  // Set before the failure check, so the path is known even when the append fails. A failed entry
  // is not kept and is absent from Lines().
  last_path = log_path;
  if (failing_actions.contains(entry.action)) return Err("disk is full");
  entries.push_back(entry);
  return Ok();
}

std::vector<std::string> RecordingLog::Lines() const {
  std::vector<std::string> lines;
  for (const ActionLogEntry& entry : entries) lines.push_back(FormatActionLogLine(entry));
  return lines;
}

Result<nlohmann::json> CountingHandlers::Run(std::string_view verb, const nlohmann::json&) {
  ++runs;
  verbs.emplace_back(verb);
  // Called after the counters are updated, so a hook that reads `runs` already sees the current
  // run included.
  if (on_run) on_run();
  return answer;
}

std::string JobLine(UnixMillis at, const std::string& action, const std::string& job_id,
                    const std::string& verb, const std::string& outcome,
                    const std::optional<std::string>& reason) {
  return FormatActionLogLine({.action = action,
                              .asset_id = "asset-1",
                              .outcome = outcome,
                              .at_unix_ms = at,
                              .job_id = job_id,
                              .verb = verb,
                              .reason = reason});
}

// The context copies what it needs from `state` in the initializer list, before the body moves
// `state` into the store.
PipelineHarness::PipelineHarness(AgentState state)
    : context{state.asset_id, ControlPlanePublicKey(), state.allowed_verbs} {
  store_.emplace(CommittedStore(files, dir.path().string(), std::move(state)));
}

// The callbacks capture this harness, so it must outlive the pipeline. The clock is read at each
// call, and a test may move it after the pipeline is made.
JobPipeline PipelineHarness::Pipeline() {
  return JobPipeline({
      .store = *store_,
      .log = log,
      .log_path = dir.Join("quenlow.log"),
      .context = context,
      .handlers = handlers,
      .wall_clock = [this] { return clock; },
      .warn = [this](std::string_view text) { warnings.emplace_back(text); },
  });
}

JobOutcome PipelineHarness::Process(const SignedJob& job) {
  JobPipeline pipeline = Pipeline();
  Result<JobOutcome> outcome = pipeline.Process(job);
  if (!outcome.has_value()) {
    // Marks the test as failed but does not stop it; the caller goes on with an empty outcome.
    ADD_FAILURE() << "the pipeline ended the command: " << outcome.error();
    return {};
  }
  return *outcome;
}

std::vector<nlohmann::json> PipelineHarness::QueuedReports() {
  std::vector<nlohmann::json> bodies;
  for (const OutboundEvent& event : state().pending_events) {
    if (event.kind == EventKind::kJobResult) bodies.push_back(event.body);
  }
  return bodies;
}

void PipelineHarness::Restart() {
  // The old store is destroyed before the folder is opened again, so the new one knows only what
  // reached the disk. Log, handlers, clock and context stay as they were, and a pipeline made
  // earlier must not be used any more.
  store_.reset();
  Result<StateStore> reopened = StateStore::open(files, dir.path().string(), true);
  if (!reopened.has_value()) throw std::runtime_error("reopen: " + reopened.error());
  store_.emplace(std::move(reopened).value());
}

}  // namespace quenlow::testing
