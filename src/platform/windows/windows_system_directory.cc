#include <windows.h>

#include <string>
#include <vector>

#include "platform/system_directory.h"

namespace quenlow {

std::optional<std::string> SystemDirectory() {
  // The longest path the system can hand over, in UTF-16 units. A result of
  // 0 is a failure; one of the buffer size or more means the directory did
  // not fit (the call then reports the size it would need).
  constexpr UINT kBufferUnits = 32768;
  std::vector<wchar_t> buffer(kBufferUnits);
  const UINT units = ::GetSystemDirectoryW(buffer.data(), kBufferUnits);
  if (units == 0 || units >= kBufferUnits) return std::nullopt;
  // Without WC_ERR_INVALID_CHARS an unpaired surrogate becomes U+FFFD.
  const int length = static_cast<int>(units);
  const int bytes =
      ::WideCharToMultiByte(CP_UTF8, 0, buffer.data(), length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return std::nullopt;
  std::string text(static_cast<std::size_t>(bytes), '\0');
  if (::WideCharToMultiByte(CP_UTF8, 0, buffer.data(), length, text.data(), bytes, nullptr,
                            nullptr) != bytes) {
    return std::nullopt;
  }
  return text;
}

}  // namespace quenlow
