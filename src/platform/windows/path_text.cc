#include "platform/windows/path_text.h"

namespace quenlow::windows {
namespace {

template <typename Char>
bool IsSeparator(Char c) {
  return c == Char('\\') || c == Char('/');
}

template <typename Char>
bool IsDriveLetter(Char c) {
  return (c >= Char('A') && c <= Char('Z')) || (c >= Char('a') && c <= Char('z'));
}

// The end of the component that starts at `from` (the next separator or the
// end of the text).
template <typename Char>
std::size_t ComponentEnd(std::basic_string_view<Char> path, std::size_t from) {
  while (from < path.size() && !IsSeparator(path[from])) ++from;
  return from;
}

// "server\share\" starting at `from`: the length up to and including the
// separator after the share.
template <typename Char>
std::size_t ShareRootEnd(std::basic_string_view<Char> path, std::size_t from) {
  std::size_t end = ComponentEnd(path, from);                // server
  if (end < path.size()) end = ComponentEnd(path, end + 1);  // share
  return end < path.size() ? end + 1 : end;
}

template <typename Char>
std::size_t RootLengthOf(std::basic_string_view<Char> path) {
  const auto starts = [&](std::string_view prefix) {
    if (path.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      const Char c = path[i];
      const char want = prefix[i];
      if (want == '\\' ? !IsSeparator(c) : (c != Char(want) && c != Char(want - 'A' + 'a'))) {
        return false;
      }
    }
    return true;
  };
  if (starts("\\\\?\\UNC\\")) return ShareRootEnd(path, 8);
  if (starts("\\\\?\\") || starts("\\\\.\\")) {
    if (path.size() >= 6 && IsDriveLetter(path[4]) && path[5] == Char(':')) {
      return path.size() >= 7 && IsSeparator(path[6]) ? 7 : 6;
    }
    return 4;
  }
  if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
    return ShareRootEnd(path, 2);
  }
  if (path.size() >= 2 && IsDriveLetter(path[0]) && path[1] == Char(':')) {
    return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
  }
  if (!path.empty() && IsSeparator(path[0])) return 1;
  return 0;
}

}  // namespace

std::size_t RootLength(std::string_view path) { return RootLengthOf(path); }

bool IsAbsoluteWindowsPath(std::string_view path) {
  const std::size_t root = RootLength(path);
  // A share or a long-path prefix is absolute by itself; a drive needs its
  // root directory ("C:" and "\" alone depend on the current directory).
  if (path.size() >= 3 && IsSeparator(path[0]) && IsSeparator(path[1])) return root > 2;
  return root == 3 && path[1] == ':';
}

std::string WithoutTrailingSeparators(std::string path) {
  const std::size_t root = RootLength(path);
  for (;;) {
    if (path.size() > root && IsSeparator(path.back())) {
      path.pop_back();
    } else if (path.size() > root && path.size() >= 2 && path.back() == '.' &&
               IsSeparator(path[path.size() - 2])) {
      path.pop_back();  // the separator before it goes next, unless it is the root's
    } else {
      return path;
    }
  }
}

std::string JoinPath(std::string_view directory, std::string_view name) {
  std::string joined(directory);
  if (!joined.empty() && !IsSeparator(joined.back()) && !(joined.size() == 2 && joined[1] == ':')) {
    joined.push_back('\\');
  }
  joined.append(name);
  return joined;
}

PathSplit SplitPath(std::string_view path) {
  const std::size_t root = RootLength(path);
  std::size_t name_start = path.size();
  while (name_start > root && !IsSeparator(path[name_start - 1])) --name_start;
  std::size_t parent_end = name_start;
  // "a\\b": the separators between the parent and the name belong to
  // neither.
  while (parent_end > root && IsSeparator(path[parent_end - 1])) --parent_end;
  return PathSplit{std::string(path.substr(0, parent_end)), std::string(path.substr(name_start))};
}

std::vector<std::wstring> FoldersDownTo(std::wstring_view path) {
  std::vector<std::wstring> folders;
  std::size_t position = RootLengthOf(path);
  std::wstring current(path.substr(0, position));
  while (position < path.size()) {
    const std::size_t end = ComponentEnd(path, position);
    const std::wstring_view component = path.substr(position, end - position);
    if (!component.empty() && component != L".") {
      if (!current.empty() && !IsSeparator(current.back()) &&
          !(current.size() == 2 && current[1] == L':')) {
        current.push_back(L'\\');
      }
      current.append(component);
      folders.push_back(current);
    }
    position = end + 1;
  }
  return folders;
}

}  // namespace quenlow::windows
