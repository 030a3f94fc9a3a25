#pragma once

// The process-wide request to stop, set only by the service control handler
// (on one of the service dispatcher's threads) and never cleared. The run
// loop looks at it before each cycle and each job; during the wait the
// shutdown listener is woken by it, so that an idle agent wakes only for
// its cycles.

#include <atomic>
#include <functional>
#include <mutex>

namespace quenlow {

class ServiceStopFlag {
 public:
  // Sets the flag, then calls the registered waker on this thread.
  void Set();
  bool IsSet() const { return set_.load(std::memory_order_acquire); }

  // Registers the one waker: `wake` runs when the flag is set, on the
  // setting thread, so it must only hand the news on (post to a runtime).
  // A flag already set wakes at once. Replaces an earlier waker.
  void SetWaker(std::function<void()> wake);
  // Once this returns, the waker is not running and is never called again.
  void ClearWaker();

 private:
  std::atomic<bool> set_{false};
  std::mutex waker_mutex_;
  std::function<void()> waker_;
};

// The one flag of this process.
ServiceStopFlag& ProcessServiceStopFlag();

}  // namespace quenlow
