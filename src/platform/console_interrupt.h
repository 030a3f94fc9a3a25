#pragma once

// How a console asks the agent to stop. POSIX delivers SIGINT, SIGTERM and
// SIGHUP, which the run loop's runtime watches itself (InterruptSignalNumbers).
// Windows calls a console control handler on a thread of its own for
// Ctrl+C, Ctrl+Break and the closing of the console (WatchConsoleInterrupt).

#include <functional>
#include <memory>
#include <span>

#include "base/result.h"

namespace quenlow {

// The signals the runtime's signal set should wait for (none on Windows).
std::span<const int> InterruptSignalNumbers();

// A registered console handler; destroying it unregisters it, and after the
// destructor returns `on_interrupt` is no longer running or called.
class ConsoleInterruptWatch {
 public:
  virtual ~ConsoleInterruptWatch() = default;
};

// Calls `on_interrupt` on the system's thread when the console sends an
// interrupt; it must only hand the news on (for example post to a runtime).
// POSIX: nothing to register, an empty watch. Fails with the system's error.
Result<std::unique_ptr<ConsoleInterruptWatch>> WatchConsoleInterrupt(
    std::function<void()> on_interrupt);

}  // namespace quenlow
