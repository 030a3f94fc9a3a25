#pragma once

// Windows path text, worked on as UTF-8: both "\" and "/" separate, a path
// may start with a drive ("C:\"), a share ("\\server\share\") or the
// long-path prefix ("\\?\C:\", "\\?\UNC\server\share\"). Pure text: no
// system call, so it behaves the same wherever it runs.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/path_names.h"

namespace quenlow::windows {

// The length of the root: "C:\" 3, "C:" 2 (drive-relative), "\" 1,
// "\\server\share\" up to and including the separator after the share,
// a relative path 0.
std::size_t RootLength(std::string_view path);

// Whether the path starts at the root directory of a drive or a share.
bool IsAbsoluteWindowsPath(std::string_view path);

// Without trailing separators and "\." components; the root stays whole.
std::string WithoutTrailingSeparators(std::string path);

// `directory` + "\" + `name` (no second separator when one is there).
std::string JoinPath(std::string_view directory, std::string_view name);

// The folder part and the last component: "C:\a\b" gives "C:\a" and "b",
// "C:\b" gives "C:\" and "b", "b" gives "" and "b".
PathSplit SplitPath(std::string_view path);

// The path of every folder from the first below the root down to `path`
// itself, each without a trailing separator ("C:\a\b" gives "C:\a",
// "C:\a\b"). "." and empty components are skipped.
std::vector<std::wstring> FoldersDownTo(std::wstring_view path);

// The path CreateProcessW gets for what GetFinalPathNameByHandleW gave
// ("\\?\C:\dir\x.exe", "\\?\UNC\server\share\x.exe"): without the
// long-path prefix ("C:\dir\x.exe", "\\server\share\x.exe") when that
// names the same file, so that the program sees an ordinary path as its
// own. The prefix stays when the result would be MAX_PATH (260) units or
// longer, or when a component would mean something else without it: the
// prefix turns off the system's path parsing, without which trailing dots
// and spaces are dropped, "." and ".." are resolved and names like "CON"
// or "nul.txt" name devices. Any other text is returned unchanged.
std::wstring ProgramPathFromFinalPath(std::wstring_view final_path);

}  // namespace quenlow::windows
