#include "platform/protected_files.h"

namespace quenlow {

std::string DirectoryNotOwnedMessage(std::string_view path) {
  return "state directory must be owned by the user running the agent: " + std::string(path);
}

std::string FileNotOwnedMessage(std::string_view path) {
  return "state path must be owned by the user running the agent: " + std::string(path);
}

}  // namespace quenlow
