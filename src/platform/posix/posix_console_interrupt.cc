#include <signal.h>

#include <array>

#include "platform/console_interrupt.h"

namespace quenlow {

std::span<const int> InterruptSignalNumbers() {
  // A console sends SIGINT; a service manager stops a service with SIGTERM;
  // a terminal that closes, or an ssh session that drops, sends SIGHUP.
  static constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};
  return kSignals;
}

Result<std::unique_ptr<ConsoleInterruptWatch>> WatchConsoleInterrupt(std::function<void()>) {
  return std::make_unique<ConsoleInterruptWatch>();
}

}  // namespace quenlow
