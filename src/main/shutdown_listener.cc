#include "main/shutdown_listener.h"

#include <csignal>

namespace quenlow {

ShutdownListener::ShutdownListener(asio::io_context& runtime, ServiceStopFlag& flag)
    : flag_(flag), signals_(runtime), poll_timer_(runtime) {}

ShutdownListener::~ShutdownListener() { Cancel(); }

Status ShutdownListener::Start(std::function<void()> on_complete) {
  on_complete_ = std::move(on_complete);
  asio::error_code error;
  // A service manager stops a Linux service with SIGTERM; a console sends
  // SIGINT (on Windows the runtime maps Ctrl+C and Ctrl+Break to it).
  for (int signal_number : {SIGINT, SIGTERM}) {
    signals_.add(signal_number, error);
    if (error) {
      Complete(Err(std::string(kCannotRegisterInterruptMessage)));
      return Err(std::string(kCannotRegisterInterruptMessage));
    }
  }
  signals_.async_wait([this](const asio::error_code& wait_error, int) {
    if (wait_error == asio::error::operation_aborted) return;
    Complete(wait_error ? Err(std::string(kListenerFailedMessage)) : Ok());
  });
  PollFlag();
  return Ok();
}

void ShutdownListener::PollFlag() {
  if (flag_.IsSet()) {
    Complete(Ok());
    return;
  }
  poll_timer_.expires_after(kFlagPollInterval);
  poll_timer_.async_wait([this](const asio::error_code& wait_error) {
    if (wait_error == asio::error::operation_aborted || completion_ || cancelled_) return;
    if (wait_error) {
      Complete(Err(std::string(kListenerFailedMessage)));
      return;
    }
    PollFlag();
  });
}

void ShutdownListener::Complete(Status status) {
  if (completion_ || cancelled_) return;
  completion_ = std::move(status);
  asio::error_code ignored;
  signals_.cancel(ignored);
  poll_timer_.cancel();
  if (on_complete_) on_complete_();
}

void ShutdownListener::Cancel() {
  if (cancelled_) return;
  cancelled_ = true;
  asio::error_code ignored;
  signals_.cancel(ignored);
  signals_.clear(ignored);
  poll_timer_.cancel();
}

}  // namespace quenlow
