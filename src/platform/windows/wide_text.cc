#include "platform/windows/wide_text.h"

#include <windows.h>

#include <limits>

namespace quenlow::windows {
namespace {

constexpr std::size_t kLargestLength = static_cast<std::size_t>(std::numeric_limits<int>::max());

}  // namespace

Result<std::wstring> WideFromUtf8(std::string_view text) {
  if (text.empty()) return std::wstring();
  if (text.size() > kLargestLength) return Err("text is too long");
  const int length = static_cast<int>(text.size());
  const int units =
      ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (units <= 0) return Err("text is not valid UTF-8");
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, wide.data(),
                            units) != units) {
    return Err("text is not valid UTF-8");
  }
  return wide;
}

namespace {

Result<std::string> Convert(std::wstring_view text, DWORD flags) {
  if (text.empty()) return std::string();
  if (text.size() > kLargestLength) return Err("text is too long");
  const int length = static_cast<int>(text.size());
  const int bytes =
      ::WideCharToMultiByte(CP_UTF8, flags, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return Err("text is not valid UTF-16");
  std::string narrow(static_cast<std::size_t>(bytes), '\0');
  if (::WideCharToMultiByte(CP_UTF8, flags, text.data(), length, narrow.data(), bytes, nullptr,
                            nullptr) != bytes) {
    return Err("text is not valid UTF-16");
  }
  return narrow;
}

}  // namespace

Result<std::string> Utf8FromWide(std::wstring_view text) {
  return Convert(text, WC_ERR_INVALID_CHARS);
}

std::string Utf8ForDisplay(std::wstring_view text) {
  Result<std::string> converted = Convert(text, 0);
  return converted.has_value() ? std::move(converted).value() : std::string();
}

}  // namespace quenlow::windows
