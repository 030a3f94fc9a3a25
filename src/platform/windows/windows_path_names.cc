#include "platform/path_names.h"
#include "platform/windows/path_text.h"

namespace quenlow {

std::string JoinPathName(std::string_view directory, std::string_view name) {
  return windows::JoinPath(directory, name);
}

PathSplit SplitPathName(std::string_view path) { return windows::SplitPath(path); }

}  // namespace quenlow
