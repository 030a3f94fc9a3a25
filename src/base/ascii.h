#pragma once

#include <string>
#include <string_view>

namespace quenlow {

// ASCII case folding for protocol tokens, header values and host names; never
// the locale's, and bytes outside A-Z pass through unchanged.
inline char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

}  // namespace quenlow
