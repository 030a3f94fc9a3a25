#include <filesystem>

#include "platform/path_names.h"

namespace quenlow {

// Narrow paths are the system's own bytes here: std::filesystem keeps them.
std::string JoinPathName(std::string_view directory, std::string_view name) {
  return (std::filesystem::path(directory) / name).string();
}

PathSplit SplitPathName(std::string_view path) {
  const std::filesystem::path whole(path);
  return PathSplit{whole.parent_path().string(), whole.filename().string()};
}

}  // namespace quenlow
