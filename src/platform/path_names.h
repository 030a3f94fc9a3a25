#pragma once

// Joining and splitting path text by this system's rules ("/" on POSIX;
// "\" and "/" after a drive or share root on Windows). Paths stay UTF-8
// text: a narrow std::filesystem::path on Windows would read them in the
// ANSI code page and mangle every non-ASCII name.

#include <string>
#include <string_view>

namespace quenlow {

// `directory` joined with one more component.
std::string JoinPathName(std::string_view directory, std::string_view name);

struct PathSplit {
  std::string parent;  // empty when the path has no folder part
  std::string name;    // empty when the path ends in a separator
};

// The folder part and the last component of `path`.
PathSplit SplitPathName(std::string_view path);

}  // namespace quenlow
