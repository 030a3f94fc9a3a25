#include "main/service_stop_flag.h"

#include <utility>

namespace quenlow {

void ServiceStopFlag::Set() {
  set_.store(true, std::memory_order_release);
  std::lock_guard lock(waker_mutex_);
  if (waker_) waker_();
}

void ServiceStopFlag::SetWaker(std::function<void()> wake) {
  std::lock_guard lock(waker_mutex_);
  waker_ = std::move(wake);
  if (waker_ && IsSet()) waker_();
}

void ServiceStopFlag::ClearWaker() {
  std::lock_guard lock(waker_mutex_);
  waker_ = nullptr;
}

}  // namespace quenlow
