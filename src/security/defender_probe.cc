#include "security/defender_probe.h"

#include <exception>
#include <future>
#include <memory>
#include <thread>

#include "platform/system_directory.h"
#include "security/bounded_output.h"
#include "security/defender_record.h"
#include "security/defender_script.h"

namespace quenlow {
namespace {

using Clock = std::chrono::steady_clock;

// The reader thread's body. Whatever happens, the promise is kept, so the
// poller never waits for an answer that cannot come.
void ReadOutput(ChildOutput& output, std::promise<Result<std::string>>& answer) noexcept {
  Result<std::string> outcome = Err("the reader failed");
  try {
    outcome = ReadBoundedOutput(output);
  } catch (...) {
  }
  try {
    answer.set_value(std::move(outcome));
  } catch (...) {
  }
}

// Waits for the child and its output until the deadline. Answers the output
// only when the child exited with code 0 and the reader returned a buffer.
// A child may end before its output has been read completely, or leave a
// descendant holding the output open: the reader is awaited until the
// deadline too, never beyond it.
std::optional<std::string> AwaitOutput(ChildProcess& child,
                                       std::future<Result<std::string>>& output,
                                       const DefenderProbeTiming& timing) {
  const Clock::time_point deadline = Clock::now() + timing.deadline;
  for (;;) {
    auto exit = child.PollExit();
    if (!exit.has_value()) return std::nullopt;
    if (exit->has_value()) {
      if (!(*exit)->succeeded()) return std::nullopt;
      if (output.wait_until(deadline) != std::future_status::ready) return std::nullopt;
      Result<std::string> bytes = output.get();
      if (!bytes.has_value()) return std::nullopt;
      return std::move(bytes).value();
    }
    if (Clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(timing.poll_interval);
  }
}

// Runs the started child to its end and leaves it reaped and the reader
// joined.
std::optional<std::string> Supervise(ChildProcess& child, const DefenderProbeTiming& timing) {
  std::unique_ptr<ChildOutput> output = child.TakeOutput();
  if (output == nullptr) {
    (void)child.Kill();
    (void)child.Wait();
    return std::nullopt;
  }
  std::promise<Result<std::string>> answer;
  std::future<Result<std::string>> answered = answer.get_future();
  std::thread reader;
  std::optional<std::string> bytes;
  try {
    reader = std::thread(ReadOutput, std::ref(*output), std::ref(answer));
    bytes = AwaitOutput(child, answered, timing);
  } catch (const std::exception&) {
    bytes.reset();
  }
  // Killing a child that has ended is no error; killing its group also
  // ends a descendant that inherited the output.
  if (!bytes.has_value()) (void)child.Kill();
  (void)child.Wait();
  if (reader.joinable()) {
    // Ends a read that a descendant outside the group keeps open.
    output->Cancel();
    reader.join();
  }
  return bytes;
}

std::optional<DefenderStatus> ReadDefender(const DefenderProbeDependencies& deps) {
  const std::optional<std::string> system_directory = deps.system_directory();
  if (!system_directory.has_value()) return std::nullopt;
  auto started = deps.launcher.Start(PowerShellPath(*system_directory), PowerShellCommand());
  if (!started.has_value()) return std::nullopt;
  std::unique_ptr<ChildProcess> child = std::move(started).value();
  const std::optional<std::string> output = Supervise(*child, deps.timing);
  if (!output.has_value()) return std::nullopt;
  auto record = ParseDefenderRecord(*output);
  if (!record.has_value()) return std::nullopt;
  // Judged against the clock as it is now, after the child has answered.
  if (!CheckDefenderRecord(*record, deps.wall_clock()).has_value()) return std::nullopt;
  return std::move(record).value();
}

}  // namespace

DefenderProbeDependencies SystemDefenderProbeDependencies(ProcessLauncher& launcher, Env& env) {
  return DefenderProbeDependencies{
      .launcher = launcher,
      .wall_clock = [&env] { return env.WallClockUnixMillis(); },
      .system_directory = [] { return SystemDirectory(); },
  };
}

DefenderStatus DefenderProbe::probe_defender() {
  const UnixMillis started_at = deps_.wall_clock();
  try {
    if (auto status = ReadDefender(deps_)) return std::move(*status);
  } catch (...) {
    // Out of memory or a thread that cannot start: nothing to report but
    // that the status is unknown.
  }
  return UnavailableDefenderStatus(started_at);
}

}  // namespace quenlow
