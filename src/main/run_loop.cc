#include "main/run_loop.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>

#include "executor/job_step.h"
#include "main/cycle_delay.h"
#include "main/cycle_signals.h"
#include "main/renewal_step.h"
#include "recognizer/recognizer_codec.h"
#include "state/local_action_log.h"
#include "state/outbound_spool.h"
#include "state/replay_ledger.h"

namespace quenlow {
namespace {

constexpr std::string_view kLocalStateUnavailable = "local_state_unavailable";

Error LogWriteFailure(const Status& status) {
  return Wrap("cannot write local action log", status.error());
}

}  // namespace

Result<std::unique_ptr<RunLoop>> RunLoop::Start(const RunOptions& options,
                                                RunLoopDependencies& deps) {
  Result<StateStore> store = StateStore::open(deps.files, options.state_dir, /*writer=*/true);
  if (!store.has_value()) return Wrap("cannot load enrolled state", store.error());

  // A second stop request abandons the network exchange in progress; the
  // poll lets the shutdown listener hear a signal that came meanwhile.
  auto stop_sooner = std::make_shared<bool>(false);
  HttpsClientLimits client_limits = deps.client_limits;
  client_limits.abandon = [&runtime = deps.runtime, stop_sooner] {
    runtime.poll();
    return *stop_sooner;
  };
  ASSIGN_OR_RETURN(ControlPlaneClient client,
                   ControlPlaneClient::FromState(store->state(), client_limits));
  ASSIGN_OR_RETURN(Ed25519PublicKey server_key, ParseServerKey(store->state().server_job_key_hex));
  JobContext job_context{store->state().asset_id, server_key, store->state().allowed_verbs};

  auto loop = std::unique_ptr<RunLoop>(
      new RunLoop(options, deps, std::move(*store), std::move(client), std::move(job_context)));
  loop->client_limits_ = std::move(client_limits);
  loop->stop_sooner_ = std::move(stop_sooner);

  if (options.osquery_path) {
    ASSIGN_OR_RETURN(
        OsqueryRunner runner,
        OsqueryRunner::Create(*options.osquery_path, options.osquery_sha256.value_or(""),
                              deps.processes, deps.osquery_timing));
    loop->osquery_ = std::make_unique<OsqueryRunner>(std::move(runner));
  }
  loop->job_handlers_ = std::make_unique<CollectorJobHandlers>(JobHandlerSources{
      .collector = loop->job_collector_,
      .osquery = loop->osquery_.get(),
      .defender = loop->defender_,
  });
  // The first cycle takes the snapshot.
  loop->osquery_due_ = deps.env.MonotonicNow();
  loop->jitter_ = JitterSeed(loop->job_context_.asset_id);

  Status started = loop->Log("runtime.started", "running", deps.env.WallClockUnixMillis());
  if (!started.has_value()) return LogWriteFailure(started);
  return loop;
}

RunLoop::RunLoop(const RunOptions& options, RunLoopDependencies& deps, StateStore store,
                 ControlPlaneClient client, JobContext job_context)
    : options_(options),
      deps_(deps),
      store_(std::move(store)),
      client_(std::move(client)),
      job_context_(std::move(job_context)),
      log_path_(ActionLogPath(store_.directory())),
      cycle_collector_(deps.new_system_info()),
      job_collector_(deps.new_system_info()),
      defender_(SystemDefenderProbeDependencies(deps.processes, deps.env)) {}

Status RunLoop::Run() {
  asio::io_context& runtime = deps_.runtime;
  ShutdownListener listener(runtime, deps_.stop_flag);
  asio::steady_timer wait(runtime);
  // A listener that cannot listen has completed with its error; the first
  // stop check ends the command with it.
  (void)listener.Start([&wait] { wait.cancel(); }, [this] { *stop_sooner_ = true; });
  // Only now that a stop request can be heard: a manager may send one as
  // soon as it knows the service is ready.
  if (deps_.service != nullptr) {
    RETURN_IF_ERROR(deps_.service->NotifyReady());
  }

  std::optional<Status> outcome;
  std::exception_ptr failure;
  asio::co_spawn(runtime, Cycles(listener, wait), [&](std::exception_ptr error, Status status) {
    failure = error;
    outcome = std::move(status);
    listener.Cancel();
  });
  runtime.restart();
  runtime.run();
  if (failure) std::rethrow_exception(failure);
  return outcome.value_or(Err(std::string(kListenerFailedMessage)));
}

asio::awaitable<Status> RunLoop::Cycles(ShutdownListener& listener, asio::steady_timer& wait) {
  for (;;) {
    if (std::optional<Status> stop = StopRequested(listener)) {
      if (!stop->has_value()) co_return *stop;
      co_return OrderlyStop(listener);
    }
    if (Status cycle = RunCycle(listener); !cycle.has_value()) co_return cycle;
    if (options_.once) co_return OrderlyStop(listener);

    const std::uint64_t seconds = NextCycleDelaySeconds(jitter_, options_.interval_seconds);
    // The listener cancels the wait when it completes; it cannot have done so
    // unseen since the stop check, as both run on this one thread.
    if (listener.completion() || deps_.stop_flag.IsSet()) continue;
    const auto longest =
        std::chrono::milliseconds::max() / std::max<std::int64_t>(deps_.wait_second.count(), 1);
    const auto delay = seconds > static_cast<std::uint64_t>(longest.count())
                           ? std::chrono::milliseconds::max()
                           : deps_.wait_second * static_cast<std::int64_t>(seconds);
    wait.expires_after(
        std::min<std::chrono::steady_clock::duration>(delay, std::chrono::hours(24 * 365 * 100)));
    asio::error_code cancelled;  // the listener completed during the wait
    co_await wait.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
  }
}

std::optional<Status> RunLoop::StopRequested(const ShutdownListener& listener) const {
  if (listener.completion()) return *listener.completion();
  if (deps_.stop_flag.IsSet()) return Ok();
  return std::nullopt;
}

Status RunLoop::OrderlyStop(ShutdownListener& listener) {
  listener.Cancel();
  // The stop itself goes ahead whether or not the manager hears of it.
  if (deps_.service != nullptr) (void)deps_.service->NotifyStopping();
  Status stopped = Log("runtime.stopped", "stopped", deps_.env.WallClockUnixMillis());
  if (!stopped.has_value()) return LogWriteFailure(stopped);
  return Ok();
}

Status RunLoop::RunCycle(const ShutdownListener& listener) {
  CycleState cycle;
  AdvanceClock(cycle);
  if (cycle.jobs_enabled) Prune(cycle);
  SignalMap signals = Measure(cycle);
  CommitCollection(cycle, signals);
  // Asked twice to stop: the rest of the cycle waits for the next start.
  // Nothing is lost: events stay queued, jobs are delivered again and a
  // stored renewal request is sent again.
  if (StopSooner()) return Ok();
  SyncPhase(cycle);
  if (StopSooner()) return Ok();
  RETURN_IF_ERROR(JobStep(cycle, listener));
  if (StopSooner()) return Ok();
  RenewalStep(cycle);
  return Ok();
}

bool RunLoop::StopSooner() {
  deps_.runtime.poll();
  return *stop_sooner_;
}

void RunLoop::AdvanceClock(CycleState& cycle) {
  cycle.now = deps_.env.WallClockUnixMillis();
  Result<UnixMillis> time = store_.advance_wall_clock(cycle.now);
  if (time.has_value()) {
    cycle.cycle_time = *time;
    cycle.jobs_enabled = true;
    cycle.clock_advanced = true;
    return;
  }
  cycle.cycle_time = std::max(store_.state().max_seen_unix_ms, cycle.now);
  cycle.jobs_enabled = false;
  (void)Log("state.clock_commit_failed", "jobs_disabled", cycle.cycle_time,
            std::string(kLocalStateUnavailable));
  Warn("could not commit monotonic wall time: " + time.error());
}

void RunLoop::Prune(const CycleState& cycle) {
  Result<std::size_t> pruned = ReplayLedger::prune_expired(store_, cycle.cycle_time);
  if (pruned.has_value()) return;
  (void)Log("state.prune_failed", "failed", cycle.cycle_time, std::string(kLocalStateUnavailable));
  Warn("could not prune replay ledger: " + pruned.error());
}

SignalMap RunLoop::Measure(CycleState& cycle) {
  cycle.sample = cycle_collector_.collect_metrics();
  SignalMap signals = HostSignals(cycle.sample);

  // The snapshot (and the recognizer) only in cycles whose clock is not
  // behind what was already committed.
  const auto monotonic_now = deps_.env.MonotonicNow();
  if (cycle.now != cycle.cycle_time || monotonic_now < osquery_due_) return signals;
  if (osquery_) {
    Result<nlohmann::json> snapshot = osquery_->monitoring_snapshot();
    std::optional<SignalMap> extra;
    if (snapshot.has_value()) extra = SnapshotSignals(*snapshot);
    if (extra) {
      signals.insert(extra->begin(), extra->end());
    } else {
      (void)Log("collection.optional_unavailable", "partial", cycle.cycle_time,
                "osquery_unavailable");
    }
  }
  osquery_due_ = deps_.env.MonotonicNow() + kMonitoringSnapshotInterval;
  return signals;
}

void RunLoop::CommitCollection(CycleState& cycle, const SignalMap& signals) {
  Recognizer working = store_.state().recognizer;
  std::vector<Finding> findings;
  if (cycle.now == cycle.cycle_time) findings = working.observe(signals, cycle.cycle_time);

  const UnixMillis t = cycle.cycle_time;
  Status committed = store_.transact([&](AgentState& state) -> Status {
    state.recognizer = std::move(working);
    for (const Finding& finding : findings) {
      RETURN_IF_ERROR(OutboundSpool::push(state, EventKind::kFinding, FindingToJson(finding), t));
    }
    return Ok();
  });
  if (!committed.has_value()) {
    (void)Log("state.commit_failed", "failed", t, std::string(kLocalStateUnavailable));
    Warn("could not commit collection state: " + committed.error());
    return;
  }
  cycle.collection_recorded = Log("collection.completed", "succeeded", t).has_value();
}

Status RunLoop::JobStep(CycleState& cycle, const ShutdownListener& listener) {
  if (cycle.jobs.empty()) return Ok();
  JobPipeline pipeline(JobPipelineDependencies{
      .store = store_,
      .log = deps_.log,
      .log_path = log_path_,
      .context = job_context_,
      .handlers = *job_handlers_,
      .wall_clock = [this] { return deps_.env.WallClockUnixMillis(); },
      .warn = [this](std::string_view text) { Warn(text); },
  });
  // Before each job the loop gives way to the runtime once, so that a stop
  // request that arrived meanwhile is seen; a stop drops the remaining jobs.
  auto yield_and_check_stop = [this, &listener] {
    deps_.runtime.poll();
    return listener.completion().has_value() || deps_.stop_flag.IsSet();
  };
  // Only a report that cannot be encoded ends the command.
  RETURN_IF_ERROR(RunJobStep(cycle.jobs, pipeline, yield_and_check_stop));
  return Ok();
}

void RunLoop::RenewalStep(CycleState& cycle) {
  const RenewalStepContext context{store_,    client_,   client_limits_,
                                   deps_.log, log_path_, job_context_.asset_id,
                                   deps_.env, deps_.err};
  std::optional<ControlPlaneClient> renewed =
      RunRenewalStep(context, {.cycle_time = cycle.cycle_time,
                               .clock_advanced = cycle.clock_advanced,
                               .sync_succeeded = cycle.sync_succeeded,
                               .renewal_requested = cycle.renewal_requested});
  if (renewed) client_ = std::move(*renewed);
}

Status RunLoop::Log(std::string action, std::string outcome, UnixMillis at,
                    std::optional<std::string> reason) {
  ActionLogEntry entry{std::move(action), job_context_.asset_id, std::move(outcome), at};
  entry.reason = std::move(reason);
  return deps_.log.Append(log_path_, entry);
}

void RunLoop::Warn(std::string_view text) {
  deps_.err << "Quenlow agent: " << text << '\n';
  deps_.err.flush();
}

}  // namespace quenlow
