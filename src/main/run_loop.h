#pragma once

// The body of `run` and `service`: opens the enrolled state as its one
// writer, then repeats the cycle until told to stop.
//
// One cycle: stop check; cycle time; ledger prune; measurement (and, every
// 900 s, the osquery monitoring snapshot); the recognizer; one collection
// commit that stores the recognizer and queues its findings; the sync phase,
// the job step and the renewal step; the jittered wait, raced against the
// shutdown listener. A failure to make local state durable is reported and
// survived (the cycle goes on, jobs stay off); only the few failures that
// make the agent unaccountable end the command.

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "base/result.h"
#include "collector/collector.h"
#include "executor/collector_job_handlers.h"
#include "executor/job_context.h"
#include "main/run_options.h"
#include "main/service_stop_flag.h"
#include "main/shutdown_listener.h"
#include "osquery/osquery_runner.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/protected_files.h"
#include "platform/service_manager.h"
#include "platform/system_info.h"
#include "security/defender_probe.h"
#include "state/action_log_sink.h"
#include "state/state_store.h"
#include "transport/control_plane_client.h"
#include "transport/sync_messages.h"
#include "trust/keys.h"
#include "trust/signed_job.h"

namespace quenlow {

struct RunLoopDependencies {
  Env& env;  // wall clock and monotonic clock
  ProtectedFiles& files;
  std::function<std::unique_ptr<SystemInfo>()> new_system_info;
  ActionLogSink& log;
  std::ostream& err;  // the loop's warnings
  ServiceStopFlag& stop_flag;
  asio::io_context& runtime;
  // Starts osquery and the antivirus probe's script host.
  ProcessLauncher& processes;
  OsqueryTiming osquery_timing = {};
  // Set under a service manager (`service`): told when the agent is ready
  // and when it stops.
  ServiceManager* service = nullptr;
  HttpsClientLimits client_limits = {};
  // The length of one second of the wait between cycles (tests shorten it).
  std::chrono::milliseconds wait_second{1000};
};

// The values one cycle hands from step to step.
struct CycleState {
  UnixMillis now = 0;         // the wall clock read at the start of the cycle
  UnixMillis cycle_time = 0;  // never below the highest time ever committed
  bool jobs_enabled = false;  // the cycle time was made durable (or needed no write)
  // The same fact, kept apart: later steps may turn jobs off, the renewal
  // step still asks whether the cycle time was made durable.
  bool clock_advanced = false;
  MetricsSample sample;
  bool collection_recorded = false;  // committed, and "collection.completed" written
  // From the sync phase: the jobs handed on to the job step, whether a valid
  // reply arrived, and whether it asked for a new certificate.
  std::vector<SignedJob> jobs;
  bool sync_succeeded = false;
  bool renewal_requested = false;
};

// The sync request's heartbeat from the cycle's sample and the stored state.
Heartbeat BuildHeartbeat(const MetricsSample& sample, std::uint64_t uptime_seconds,
                         const AgentState& state);

inline constexpr std::chrono::seconds kMonitoringSnapshotInterval{900};

class RunLoop {
 public:
  // Start-up: state, client, server key, collectors, osquery, the
  // "runtime.started" entry. Any failure ends the command with its text.
  static Result<std::unique_ptr<RunLoop>> Start(const RunOptions& options,
                                                RunLoopDependencies& deps);

  // Runs the cycles on the runtime until an orderly stop (success) or a
  // failure that ends the command.
  Status Run();

 private:
  RunLoop(const RunOptions& options, RunLoopDependencies& deps, StateStore store,
          ControlPlaneClient client, JobContext job_context);

  asio::awaitable<Status> Cycles(ShutdownListener& listener, asio::steady_timer& wait);
  std::optional<Status> StopRequested(const ShutdownListener& listener) const;
  Status OrderlyStop(ShutdownListener& listener);

  // Fails only for what ends the command.
  Status RunCycle(const ShutdownListener& listener);
  void AdvanceClock(CycleState& cycle);
  void Prune(const CycleState& cycle);
  SignalMap Measure(CycleState& cycle);
  void CommitCollection(CycleState& cycle, const SignalMap& signals);
  // Filled in by the sync, job and renewal work; they run in this order.
  void SyncPhase(CycleState& cycle);
  Status JobStep(CycleState& cycle, const ShutdownListener& listener);
  void RenewalStep(CycleState& cycle);
  // Whether a further interrupt came while the stop was pending.
  bool StopSooner();

  Status Log(std::string action, std::string outcome, UnixMillis at,
             std::optional<std::string> reason = std::nullopt);
  void Warn(std::string_view text);

  const RunOptions& options_;
  RunLoopDependencies& deps_;
  StateStore store_;
  ControlPlaneClient client_;
  JobContext job_context_;
  std::string log_path_;
  Collector cycle_collector_;
  Collector job_collector_;
  std::unique_ptr<OsqueryRunner> osquery_;  // when configured
  DefenderProbe defender_;
  std::unique_ptr<CollectorJobHandlers> job_handlers_;
  std::chrono::steady_clock::time_point osquery_due_;
  std::uint64_t jitter_;
  // deps_.client_limits, and abandoning a request once *stop_sooner_.
  HttpsClientLimits client_limits_;
  std::shared_ptr<bool> stop_sooner_;
};

}  // namespace quenlow
