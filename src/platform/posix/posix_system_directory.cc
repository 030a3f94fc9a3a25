#include "platform/system_directory.h"

namespace quenlow {

// POSIX systems ship no script host with an antivirus module: the probe
// answers that the antivirus status is not available.
std::optional<std::string> SystemDirectory() { return std::nullopt; }

}  // namespace quenlow
