// The UTS #46 mapping through the system's IdnToAscii (there is no ICU for
// this build). platform/idna.h lists how it differs from the URL standard.

#include <windows.h>

#include "base/ascii.h"
#include "platform/idna.h"
#include "platform/windows/wide_text.h"

namespace quenlow {

Result<std::string> DomainNameToAscii(std::string_view domain) {
  Result<std::wstring> wide = windows::WideFromUtf8(domain);
  if (!wide.has_value() || wide->empty() || wide->size() > 0x7fffffff) {
    return Err(std::string(kInvalidDomainNameMessage));
  }
  const int length = static_cast<int>(wide->size());
  const int units = ::IdnToAscii(0, wide->c_str(), length, nullptr, 0);
  if (units <= 0) return Err(std::string(kInvalidDomainNameMessage));
  std::wstring ascii(static_cast<std::size_t>(units), L'\0');
  if (::IdnToAscii(0, wide->c_str(), length, ascii.data(), units) != units) {
    return Err(std::string(kInvalidDomainNameMessage));
  }
  Result<std::string> text = windows::Utf8FromWide(ascii);
  if (!text.has_value()) return Err(std::string(kInvalidDomainNameMessage));
  // ASCII text, lower case as the URL parser expects.
  for (char& c : *text) {
    if (static_cast<unsigned char>(c) >= 0x80) return Err(std::string(kInvalidDomainNameMessage));
    c = AsciiLower(c);
  }
  return text;
}

}  // namespace quenlow
