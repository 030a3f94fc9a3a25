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

// The longest path, its terminating NUL included, that the system takes
// without the long-path prefix (MAX_PATH).
constexpr std::size_t kMaxPathUnits = 260;

wchar_t AsciiUpper(wchar_t c) { return c >= L'a' && c <= L'z' ? c - L'a' + L'A' : c; }

// Whether the system's path parsing would read `component` as something
// else than the name it is: trailing dots and spaces are dropped, "." and
// ".." move, and a device name (with any extension or trailing spaces)
// names the device. COM and LPT take a digit or a superscript one to three.
bool ParsingChanges(std::wstring_view component) {
  if (component.empty()) return true;
  const wchar_t last = component.back();
  if (last == L'.' || last == L' ') return true;
  std::wstring_view base = component.substr(0, component.find_first_of(L".:"));
  while (!base.empty() && base.back() == L' ') base.remove_suffix(1);
  std::wstring upper;
  for (const wchar_t c : base) upper.push_back(AsciiUpper(c));
  for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"}) {
    if (upper == device) return true;
  }
  if (upper.size() == 4 && (upper.starts_with(L"COM") || upper.starts_with(L"LPT"))) {
    const wchar_t n = upper[3];
    return (n >= L'0' && n <= L'9') || n == L'\u00b9' || n == L'\u00b2' || n == L'\u00b3';
  }
  return false;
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

std::wstring ProgramPathFromFinalPath(std::wstring_view final_path) {
  constexpr std::wstring_view kUncPrefix = L"\\\\?\\UNC\\";
  constexpr std::wstring_view kPrefix = L"\\\\?\\";
  std::wstring plain;
  std::size_t first_component = 0;  // the server's, or the first below the drive's root
  if (final_path.starts_with(kUncPrefix)) {
    plain = L"\\\\" + std::wstring(final_path.substr(kUncPrefix.size()));
    first_component = 2;
  } else if (final_path.size() >= kPrefix.size() + 3 && final_path.starts_with(kPrefix) &&
             IsDriveLetter(final_path[4]) && final_path[5] == L':' && final_path[6] == L'\\') {
    plain = final_path.substr(kPrefix.size());
    first_component = 3;
  } else {
    return std::wstring(final_path);
  }
  if (plain.size() >= kMaxPathUnits || plain.find(L'/') != std::wstring::npos) {
    return std::wstring(final_path);
  }
  const std::wstring_view view(plain);
  for (std::size_t position = first_component; position < view.size();) {
    const std::size_t end = ComponentEnd(view, position);
    if (ParsingChanges(view.substr(position, end - position))) return std::wstring(final_path);
    position = end + 1;
  }
  return plain;
}

}  // namespace quenlow::windows
