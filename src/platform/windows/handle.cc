#include "platform/windows/handle.h"

#include <algorithm>

#include "platform/env.h"
#include "platform/windows/wide_text.h"

namespace quenlow::windows {

Error OsError(DWORD code) { return Err(OsErrorText(static_cast<int>(code))); }

Error LastOsError() { return OsError(::GetLastError()); }

Result<std::wstring> WidePath(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return OsError(ERROR_INVALID_NAME);
  Result<std::wstring> wide = WideFromUtf8(path);
  if (!wide.has_value()) return OsError(ERROR_NO_UNICODE_TRANSLATION);
  return wide;
}

Result<std::size_t> ReadSome(HANDLE handle, std::span<std::uint8_t> buffer) {
  const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  DWORD read = 0;
  if (!::ReadFile(handle, buffer.data(), wanted, &read, nullptr)) {
    const DWORD code = ::GetLastError();
    // The writer of a pipe went away: that is the end of its output.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return std::size_t{0};
    return OsError(code);
  }
  return static_cast<std::size_t>(read);
}

Status WriteAll(HANDLE handle, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle, bytes.data(), chunk, &written, nullptr)) return LastOsError();
    // A disk file only writes nothing when the volume is full.
    if (written == 0) return OsError(ERROR_DISK_FULL);
    bytes = bytes.subspan(written);
  }
  return Ok();
}

}  // namespace quenlow::windows
