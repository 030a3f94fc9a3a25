// Console control events reach the process on a thread the system creates
// for each of them. One handler is registered for the whole process, the
// first time a watch is made; it hands Ctrl+C, Ctrl+Break and the closing
// of the console to every live watch. Without a live watch it declines, and
// the system's default (ending the process) applies. A system shutdown
// reaches a service through its control handler, not here.

#include <windows.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/console_interrupt.h"
#include "platform/windows/console_code_page.h"
#include "platform/windows/handle.h"

namespace quenlow {
namespace {

// The system ends the process when the handler returns from a close event,
// and at the latest after about five seconds: wait a little less for the
// orderly stop to finish.
constexpr DWORD kCloseGraceMs = 4500;

struct Registration {
  std::function<void()> on_interrupt;
  windows::Handle released;  // set once the watch is gone
};

struct Registry {
  std::mutex mutex;
  std::vector<std::shared_ptr<Registration>> live;
  bool handler_installed = false;
};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

BOOL WINAPI OnConsoleControl(DWORD event) {
  // Only services receive this, when a user logs off; it is no reason to
  // stop, and the default handler would end the process.
  if (event == CTRL_LOGOFF_EVENT) return TRUE;
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  Registry& registry = TheRegistry();
  std::shared_ptr<Registration> first;
  {
    // Under the lock, so that a watch being destroyed waits for its call.
    std::lock_guard lock(registry.mutex);
    if (registry.live.empty()) {
      // The default handler ends the process (ExitProcess) without the
      // C runtime's exit functions: the console's code page goes back now.
      windows::RestoreConsoleCodePage();
      return FALSE;
    }
    first = registry.live.front();
    for (const std::shared_ptr<Registration>& registration : registry.live) {
      registration->on_interrupt();
    }
  }
  if (event == CTRL_CLOSE_EVENT) {
    ::WaitForSingleObject(first->released.get(), kCloseGraceMs);
    // The system ends the process once this returns.
    windows::RestoreConsoleCodePage();
  }
  return TRUE;
}

class WindowsConsoleInterruptWatch final : public ConsoleInterruptWatch {
 public:
  explicit WindowsConsoleInterruptWatch(std::shared_ptr<Registration> registration)
      : registration_(std::move(registration)) {}
  ~WindowsConsoleInterruptWatch() override {
    Registry& registry = TheRegistry();
    {
      std::lock_guard lock(registry.mutex);
      std::erase(registry.live, registration_);
    }
    ::SetEvent(registration_->released.get());
  }

 private:
  std::shared_ptr<Registration> registration_;
};

}  // namespace

std::span<const int> InterruptSignalNumbers() { return {}; }

Result<std::unique_ptr<ConsoleInterruptWatch>> WatchConsoleInterrupt(
    std::function<void()> on_interrupt) {
  auto registration = std::make_shared<Registration>();
  registration->on_interrupt = std::move(on_interrupt);
  registration->released = windows::Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!registration->released.valid()) return windows::LastOsError();

  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  if (!registry.handler_installed) {
    if (!::SetConsoleCtrlHandler(OnConsoleControl, TRUE)) return windows::LastOsError();
    registry.handler_installed = true;
  }
  registry.live.push_back(registration);
  return std::unique_ptr<ConsoleInterruptWatch>(
      new WindowsConsoleInterruptWatch(std::move(registration)));
}

}  // namespace quenlow
