#pragma once

// Helpers shared by the fuzz targets that read several values from one input.

#include <cstdlib>
#include <string_view>
#include <vector>

namespace quenlow::fuzzing {

// Stops the run (libFuzzer keeps the input) when a property does not hold.
inline void Require(bool condition) {
  if (!condition) std::abort();
}

// The pieces of `text` between occurrences of `separator`; always at least one.
inline std::vector<std::string_view> SplitParts(std::string_view text, std::string_view separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + separator.size());
  }
  return parts;
}

}  // namespace quenlow::fuzzing
