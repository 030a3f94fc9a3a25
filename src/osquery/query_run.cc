#include "osquery/query_run.h"

#include <exception>
#include <optional>
#include <thread>

#include "osquery/one_message_channel.h"
#include "osquery/osquery_reasons.h"

namespace quenlow {
namespace {

using OutputChannel = OneMessageChannel<Result<std::string>>;

// Reads until the end of the output or until `limit` bytes.
Result<std::string> ReadAtMost(ChildOutput& output, std::size_t limit) {
  std::string bytes(limit, '\0');
  std::size_t total = 0;
  while (total < limit) {
    auto n = output.Read(std::span<std::uint8_t>(
        reinterpret_cast<std::uint8_t*>(bytes.data()) + total, limit - total));
    if (!n.has_value()) return Reason(osquery_reason::kReadFailed);
    if (*n == 0) break;
    total += *n;
  }
  bytes.resize(total);
  return bytes;
}

// The reader thread. Reading one byte past the limit tells an output of
// exactly the limit from a larger one. Whatever happens, the channel is
// closed when the thread ends, so the poller never waits for a message that
// cannot come.
void ReadOutput(ChildOutput& output, OutputChannel& channel) noexcept {
  try {
    channel.Send(ReadAtMost(output, kMaxOsqueryOutputBytes + 1));
  } catch (...) {
  }
  channel.Close();
}

// Polls the output channel and the child until a complete result, a
// failure or the deadline.
Result<std::string> AwaitResult(ChildProcess& child, OutputChannel& channel,
                                const OsqueryTiming& timing) {
  const auto deadline = std::chrono::steady_clock::now() + timing.deadline;
  std::optional<std::string> kept;
  for (;;) {
    if (!kept.has_value()) {
      std::optional<Result<std::string>> message;
      switch (channel.TryReceive(message)) {
        case OutputChannel::Poll::kEmpty:
          break;
        case OutputChannel::Poll::kClosed:
          return Reason(osquery_reason::kReadFailed);
        case OutputChannel::Poll::kMessage:
          if (!message->has_value()) return std::move(*message).take_error();
          if ((*message)->size() > kMaxOsqueryOutputBytes) {
            return Reason(osquery_reason::kOutputTooLarge);
          }
          kept = std::move(**message);
          break;
      }
    }
    auto exit = child.PollExit();
    if (!exit.has_value()) return Reason(osquery_reason::kWaitFailed);
    if (exit->has_value()) {
      if (!(*exit)->succeeded()) return Reason(osquery_reason::kFailed);
      // A child that ended before its output was read completely is fine:
      // the output is awaited until the deadline.
      if (kept.has_value()) return std::move(*kept);
    }
    if (std::chrono::steady_clock::now() >= deadline) return Reason(osquery_reason::kTimeout);
    std::this_thread::sleep_for(timing.poll_interval);
  }
}

// Collects the output of a started child and leaves the child reaped.
Result<std::string> Supervise(ChildProcess& child, const OsqueryTiming& timing) {
  std::unique_ptr<ChildOutput> output = child.TakeOutput();
  OutputChannel channel;
  std::thread reader;
  Result<std::string> outcome = Reason(osquery_reason::kOutputUnavailable);
  if (output != nullptr) {
    try {
      reader = std::thread(ReadOutput, std::ref(*output), std::ref(channel));
      outcome = AwaitResult(child, channel, timing);
    } catch (const std::exception&) {
      outcome =
          Reason(reader.joinable() ? osquery_reason::kWaitFailed : osquery_reason::kReadFailed);
    }
  }
  if (!outcome.has_value()) (void)child.Kill();
  (void)child.Wait();
  // The reader is joined rather than left behind: once the child is gone
  // its read ends by itself, and the cancel covers a descendant that still
  // holds the output open.
  if (reader.joinable()) {
    output->Cancel();
    reader.join();
  }
  return outcome;
}

}  // namespace

std::vector<std::string> OsqueryArguments(std::string_view sql) {
  return {"--json",
          "--disable_extensions=true",
          "--disable_events=true",
          "--disable_logging=true",
          "--disable_database=true",
          "--disable_distributed=true",
          "--config_plugin=filesystem",
          "--config_path=",
          std::string(sql)};
}

Result<std::string> run_query(const OsqueryConfig& config, ProcessLauncher& launcher,
                              std::string_view sql, const OsqueryTiming& timing) {
  // Declared first so that it is closed last, after the child is reaped.
  ASSIGN_OR_RETURN(std::unique_ptr<ProgramFile> executable, verify_executable(config, launcher));
  // The agent's environment is inherited unchanged.
  ChildCommand command{OsqueryArguments(sql), ChildEnvironment{}};
  auto started = launcher.StartOpened(*executable, command);
  if (!started.has_value()) return Reason(osquery_reason::kStartFailed);
  std::unique_ptr<ChildProcess> child = std::move(started).value();
  return Supervise(*child, timing);
}

}  // namespace quenlow
