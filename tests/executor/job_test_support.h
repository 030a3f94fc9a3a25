#pragma once

// A job pipeline over a real state store in a temporary folder, with a
// signing key standing in for the control plane's, a recording action log
// and handlers that count their runs.

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "executor/job_context.h"
#include "executor/job_handlers.h"
#include "executor/job_pipeline.h"
#include "state/action_log_sink.h"
#include "state/agent_state.h"
#include "state/state_store.h"
#include "support/fault_injecting_files.h"
#include "support/test_support.h"
#include "trust/keys.h"
#include "trust/signed_job.h"
#include "trust/signing.h"

namespace quenlow::testing {

// The stored maximum time of the test state; the test clock starts there,
// so a job's time is this value and step 1 commits nothing.
inline constexpr UnixMillis kJobTime = 1'700'000'000'000;
inline constexpr UnixMillis kDayMillis = 86'400'000;

// A handler result that says only that the job ran.
inline const nlohmann::json kOk = {{"ok", true}};

// The key the test control plane signs jobs with.
const AgentSigningKey& ControlPlaneKey();

// An enrolled state for asset "asset-1" whose allowed verbs are
// inventory.collect, metrics.report, patch.apply and service.status, with
// max_seen_unix_ms = kJobTime.
AgentState JobTestState();

// A job for asset-1 running metrics.report with payload {}, expiring a
// minute after kJobTime, signed with ControlPlaneKey().
SignedJob ValidJob(const std::string& id = "job-1");

// (Re-)signs the six signed members under `domain`. A body that cannot be
// canonicalised gets a well-formed signature that matches nothing.
void Sign(SignedJob& job, const AgentSigningKey& key = ControlPlaneKey(),
          SigningDomain domain = SigningDomain::kJob);

// Keeps every entry; fails the appends whose action is in `failing_actions`.
class RecordingLog final : public ActionLogSink {
 public:
  Status Append(const std::string& log_path, const ActionLogEntry& entry) override;

  // The entries as log lines, so that one comparison covers every field.
  std::vector<std::string> Lines() const;
  void Clear() { entries.clear(); }

  std::vector<ActionLogEntry> entries;
  std::set<std::string> failing_actions;
  std::string last_path;
};

// Answers every job with `answer` and counts the runs.
class CountingHandlers final : public JobHandlers {
 public:
  Result<nlohmann::json> Run(std::string_view verb, const nlohmann::json& payload) override;

  Result<nlohmann::json> answer = nlohmann::json{{"ok", true}};
  std::function<void()> on_run;  // called inside each run
  int runs = 0;
  std::vector<std::string> verbs;
};

// One log line as the pipeline writes it about a job of asset-1.
std::string JobLine(UnixMillis at, const std::string& action, const std::string& job_id,
                    const std::string& verb, const std::string& outcome,
                    const std::optional<std::string>& reason);

// The store, log, handlers, clock and warnings around one pipeline.
class PipelineHarness {
 public:
  explicit PipelineHarness(AgentState state = JobTestState());

  StateStore& store() { return *store_; }
  const AgentState& state() { return store_->state(); }
  // A pipeline over this harness.
  JobPipeline Pipeline();
  // One job through the pipeline; fails the test on an error.
  JobOutcome Process(const SignedJob& job);
  // The bodies of the queued job_result events, oldest first.
  std::vector<nlohmann::json> QueuedReports();
  // Reopens the store from disk, as a restarted agent would.
  void Restart();

  TempDir dir;
  FaultInjectingFiles files{DefaultProtectedFiles()};
  RecordingLog log;
  CountingHandlers handlers;
  JobContext context;
  UnixMillis clock = kJobTime;
  std::vector<std::string> warnings;

 private:
  std::optional<StateStore> store_;
};

}  // namespace quenlow::testing
