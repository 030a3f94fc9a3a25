#include "main/shutdown_listener.h"

#include <asio/post.hpp>
#include <csignal>

namespace quenlow {

ShutdownListener::ShutdownListener(asio::io_context& runtime, ServiceStopFlag& flag)
    : runtime_(runtime), flag_(flag), signals_(runtime) {}

ShutdownListener::~ShutdownListener() {
  Cancel();
  // Held until here, not released by Cancel: a console being closed waits
  // for the watch to go, and the orderly stop happens between the two.
  console_watch_.reset();
}

Status ShutdownListener::Start(std::function<void()> on_complete,
                               std::function<void()> on_stop_sooner) {
  on_complete_ = std::move(on_complete);
  on_stop_sooner_ = std::move(on_stop_sooner);
  if (Status watching = WatchInterrupts(); !watching.has_value()) {
    Complete(Err(std::string(kCannotRegisterInterruptMessage)));
    return Err(std::string(kCannotRegisterInterruptMessage));
  }
  WatchFlag();
  return Ok();
}

Status ShutdownListener::WatchInterrupts() {
  asio::error_code error;
  for (int signal_number : InterruptSignalNumbers()) {
    signals_.add(signal_number, error);
    if (error) return Err(error.message());
  }
  if (!InterruptSignalNumbers().empty()) AwaitSignal();
  std::weak_ptr<char> alive = alive_;
  Result<std::unique_ptr<ConsoleInterruptWatch>> watch =
      WatchConsoleInterrupt([this, alive, &runtime = runtime_] {
        asio::post(runtime, [this, alive] {
          if (alive.lock()) Interrupted(SIGINT);
        });
      });
  if (!watch.has_value()) return Err(watch.error());
  console_watch_ = std::move(*watch);
  return Ok();
}

// The signals stay registered after the first one, so that a further one
// is heard (and cannot end the process by its default action).
void ShutdownListener::AwaitSignal() {
  signals_.async_wait([this](const asio::error_code& wait_error, int signal_number) {
    if (wait_error == asio::error::operation_aborted || cancelled_) return;
    if (wait_error) {
      Complete(Err(std::string(kListenerFailedMessage)));
      return;
    }
    Interrupted(signal_number);
    if (!stop_sooner_) AwaitSignal();
  });
}

void ShutdownListener::Interrupted(int signal_number) {
  if (cancelled_) return;
  if (!completion_) {
    Complete(Ok());
    return;
  }
  if (stop_sooner_ || !completion_->has_value()) return;
  if (signal_number != SIGINT && signal_number != SIGTERM) return;
  stop_sooner_ = true;
  if (on_stop_sooner_) on_stop_sooner_();
}

void ShutdownListener::WatchFlag() {
  std::weak_ptr<char> alive = alive_;
  flag_.SetWaker([this, alive, &runtime = runtime_] {
    asio::post(runtime, [this, alive] {
      if (alive.lock()) Complete(Ok());
    });
  });
}

void ShutdownListener::Complete(Status status) {
  if (completion_ || cancelled_) return;
  completion_ = std::move(status);
  if (on_complete_) on_complete_();
}

// The signals stay registered until the listener goes: a signal that comes
// while the agent writes "runtime.stopped" is ignored rather than fatal.
void ShutdownListener::Cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  asio::error_code ignored;
  signals_.cancel(ignored);
  flag_.ClearWaker();
}

}  // namespace quenlow
