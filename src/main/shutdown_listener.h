#pragma once

// Waits, on the run loop's runtime, for the two ways an agent is told to
// stop: an interrupt (Ctrl+C; SIGTERM from a service manager and SIGHUP
// from a closed terminal on POSIX; Ctrl+Break or closing the console on
// Windows) and the process-wide ServiceStopFlag, which wakes it when set
// (nothing is polled: an idle agent wakes only for its cycles). It
// completes once, with success, or with an error when it cannot listen at
// all.
//
// Once a stop is pending, a further SIGINT or SIGTERM (or console
// interrupt) asks to stop sooner: the loop may then abandon what can be
// abandoned safely. A further SIGHUP does not: one closed terminal can
// deliver it twice (the kernel's and the shell's).

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "base/result.h"
#include "main/service_stop_flag.h"
#include "platform/console_interrupt.h"

namespace quenlow {

inline constexpr std::string_view kCannotRegisterInterruptMessage =
    "cannot register interrupt signal";
inline constexpr std::string_view kListenerFailedMessage = "shutdown listener failed";

class ShutdownListener {
 public:
  ShutdownListener(asio::io_context& runtime, ServiceStopFlag& flag);
  ~ShutdownListener();
  ShutdownListener(const ShutdownListener&) = delete;
  ShutdownListener& operator=(const ShutdownListener&) = delete;

  // Registers the interrupt signals (or the console handler) and the
  // flag's waker.
  // `on_complete` runs on the runtime once the listener has completed;
  // `on_stop_sooner` once a further interrupt has arrived after that.
  // A registration failure completes the listener with
  // "cannot register interrupt signal" (and returns that error too).
  Status Start(std::function<void()> on_complete, std::function<void()> on_stop_sooner = {});

  // The outcome, once completed.
  const std::optional<Status>& completion() const { return completion_; }

  // A further interrupt arrived while the stop was pending.
  bool stop_sooner() const { return stop_sooner_; }

  // Stops listening; a listener cancelled before completing never completes.
  void Cancel();

 private:
  void Complete(Status status);
  void Interrupted(int signal_number);
  void AwaitSignal();
  void WatchFlag();
  Status WatchInterrupts();

  asio::io_context& runtime_;
  ServiceStopFlag& flag_;
  asio::signal_set signals_;
  std::function<void()> on_complete_;
  std::function<void()> on_stop_sooner_;
  std::optional<Status> completion_;
  bool stop_sooner_ = false;
  bool cancelled_ = false;
  // The console handler and the flag's waker run on threads of their own
  // and post to the runtime; what they post finds this listener only while
  // it lives.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
  std::unique_ptr<ConsoleInterruptWatch> console_watch_;
};

}  // namespace quenlow
