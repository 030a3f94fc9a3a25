#pragma once

// A channel that carries at most one message from one thread to another.
// The receiver polls without blocking; a sender that gives up without a
// message closes the channel, which the receiver can tell from "not yet".

#include <mutex>
#include <optional>
#include <utility>

namespace quenlow {

template <typename T>
class OneMessageChannel {
 public:
  enum class Poll { kEmpty, kMessage, kClosed };

  // The first message wins; anything sent or closed after it is ignored.
  void Send(T message) {
    std::lock_guard lock(mutex_);
    if (state_ != Poll::kEmpty) return;
    message_.emplace(std::move(message));
    state_ = Poll::kMessage;
  }

  // Ends the channel without a message (ignored after a message).
  void Close() {
    std::lock_guard lock(mutex_);
    if (state_ == Poll::kEmpty) state_ = Poll::kClosed;
  }

  // Without blocking. kMessage moves the message into `out`, once; the
  // channel is closed afterwards.
  Poll TryReceive(std::optional<T>& out) {
    std::lock_guard lock(mutex_);
    Poll state = state_;
    if (state == Poll::kMessage) {
      out = std::move(message_);
      message_.reset();
      state_ = Poll::kClosed;
    }
    return state;
  }

 private:
  std::mutex mutex_;
  Poll state_ = Poll::kEmpty;
  std::optional<T> message_;
};

}  // namespace quenlow
