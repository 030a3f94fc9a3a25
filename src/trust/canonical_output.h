#pragma once

// Where the canonical encoder writes: the caller's buffer, written in
// place through a raw cursor.
//
// The buffer starts at 128 bytes and doubles, which suits the usual small
// body. A large text is different: doubling copied a megabyte text several
// times, each time into freshly mapped pages that fault on first touch
// (tens of microseconds each on a virtual machine), and made the cost per
// byte of encoding grow fivefold with the size. So once a text outgrows
// 32 KiB, the buffer grows straight to the estimated size of the whole text:
// it then touches only its own pages, and the allocator can hand the same
// memory back on the next call.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <nlohmann/json.hpp>

namespace quenlow::trust_internal {

// About how many bytes the canonical text of `value` takes: exact except
// that escapes are not counted and floats count at their longest. Walks the
// tree without recursion.
std::size_t EstimateCanonicalSize(const nlohmann::json& value);

// Appends the text of `value` to `Out` (std::string or SecretString): the
// buffer is resized ahead of the cursor and cut to the written length by
// Finish().
template <typename Out>
class OutputCursor {
 public:
  OutputCursor(Out& out, const nlohmann::json& value)
      : out_(out), value_(value), start_(out.size()) {
    out_.resize(start_ + kInitialBytes);
    Rebase(start_);
  }
  OutputCursor(const OutputCursor&) = delete;
  OutputCursor& operator=(const OutputCursor&) = delete;

  void push_back(char c) {
    if (cursor_ == end_) Grow(1);
    *cursor_++ = c;
  }
  void append(const char* data, std::size_t size) {
    if (static_cast<std::size_t>(end_ - cursor_) < size) Grow(size);
    std::memcpy(cursor_, data, size);
    cursor_ += size;
  }

  // Cuts the buffer to what was written.
  void Finish() { out_.resize(Written()); }
  // Cuts the buffer back to what it held before.
  void Abandon() { out_.resize(start_); }

 private:
  static constexpr std::size_t kInitialBytes = 128;
  static constexpr std::size_t kEstimateBeyondBytes = 32 * 1024;

  std::size_t Written() const { return static_cast<std::size_t>(cursor_ - Base()); }
  char* Base() { return reinterpret_cast<char*>(out_.data()); }
  const char* Base() const { return reinterpret_cast<const char*>(out_.data()); }

  void Rebase(std::size_t written) {
    cursor_ = Base() + written;
    end_ = Base() + out_.size();
  }

  void Grow(std::size_t needed) {
    const std::size_t written = Written();
    std::size_t target = std::max(written + needed, out_.size() * 2);
    if (!estimated_ && target - start_ > kEstimateBeyondBytes) {
      estimated_ = true;
      const std::size_t estimate = EstimateCanonicalSize(value_);
      target = std::max(target, start_ + estimate + estimate / 16);
    }
    out_.resize(target);
    Rebase(written);
  }

  Out& out_;
  const nlohmann::json& value_;
  const std::size_t start_;
  bool estimated_ = false;
  char* cursor_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace quenlow::trust_internal
