#pragma once

// The operating system's own program directory, where the programs that
// ship with the system live (Windows: the System32 folder). The antivirus
// probe starts the system's script host from there, never through a search
// path.

#include <optional>
#include <string>

namespace quenlow {

// The directory as UTF-8 (text the system hands over that is not valid
// UTF-16 becomes U+FFFD), or nullopt when the system has no such directory
// (every POSIX system) or does not tell it.
std::optional<std::string> SystemDirectory();

}  // namespace quenlow
