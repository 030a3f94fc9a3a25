#include "security/bounded_output.h"

#include <array>
#include <cstdint>

namespace quenlow {

Result<std::string> ReadBoundedOutput(ChildOutput& output) {
  std::string kept;
  bool too_large = false;
  std::array<std::uint8_t, kDefenderReadBlockBytes> block;
  for (;;) {
    ASSIGN_OR_RETURN_WRAP(std::size_t n, output.Read(block), "cannot read the output");
    if (n == 0) break;
    if (too_large) continue;
    if (kept.size() + n > kMaxDefenderOutputBytes) {
      too_large = true;
      kept.clear();
      continue;
    }
    kept.append(reinterpret_cast<const char*>(block.data()), n);
  }
  if (too_large) return Err("the output is longer than 8192 bytes");
  return kept;
}

}  // namespace quenlow
