#pragma once

// Small pieces shared by the Windows implementations: an owned handle, the
// last error as an error value, path text and reads of a handle.

#include <windows.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace quenlow::windows {

// Owns one kernel handle; INVALID_HANDLE_VALUE and null both mean none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset() {
    if (valid()) ::CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The calling thread's last error as the system's text.
Error LastOsError();
Error OsError(DWORD code);

// A path as UTF-16 for the system; invalid UTF-8 and embedded NULs (which
// would cut the path short) are refused.
Result<std::wstring> WidePath(std::string_view path);

// One read of at most buffer.size() bytes (clamped to what ReadFile takes);
// 0 at the end of the file.
Result<std::size_t> ReadSome(HANDLE handle, std::span<std::uint8_t> buffer);

// Writes every byte.
Status WriteAll(HANDLE handle, std::span<const std::uint8_t> bytes);

}  // namespace quenlow::windows
