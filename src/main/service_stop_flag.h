#pragma once

// The process-wide request to stop, set only by the service control handler
// (on one of the service dispatcher's threads) and never cleared. The run
// loop looks at it before each cycle and each job; the shutdown listener
// polls it during the wait.

#include <atomic>

namespace quenlow {

class ServiceStopFlag {
 public:
  void Set() { set_.store(true, std::memory_order_release); }
  bool IsSet() const { return set_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> set_{false};
};

// The one flag of this process.
ServiceStopFlag& ProcessServiceStopFlag();

}  // namespace quenlow
