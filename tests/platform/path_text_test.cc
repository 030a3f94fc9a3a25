// Windows path text is pure text work: checked on every build.

#include "platform/windows/path_text.h"

#include <gtest/gtest.h>

namespace quenlow::windows {
namespace {

TEST(WindowsPathText, RootLengths) {
  const struct {
    const char* path;
    std::size_t root;
    bool absolute;
  } cases[] = {
      {"C:\\state", 3, true},
      {"c:/state", 3, true},
      {"C:state", 2, false},
      {"C:", 2, false},
      {"\\state", 1, false},
      {"state\\x", 0, false},
      {"", 0, false},
      {"\\\\server\\share\\a", 15, true},
      {"\\\\server\\share", 14, true},
      {"\\\\?\\C:\\state", 7, true},
      {"\\\\?\\UNC\\srv\\sh\\a", 15, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RootLength(c.path), c.root) << c.path;
    EXPECT_EQ(IsAbsoluteWindowsPath(c.path), c.absolute) << c.path;
  }
}

TEST(WindowsPathText, TrailingSeparatorsGoButTheRootStays) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"C:\\state\\", "C:\\state"},
      {"C:\\state\\.", "C:\\state"},
      {"C:\\state/./", "C:\\state"},
      {"C:\\", "C:\\"},
      {"C:\\.", "C:\\"},
      {"state//", "state"},
      {"\\\\srv\\sh\\", "\\\\srv\\sh\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutTrailingSeparators(c.in), c.out) << c.in;
}

TEST(WindowsPathText, SplitAndJoin) {
  const struct {
    const char* path;
    const char* parent;
    const char* name;
  } cases[] = {
      {"C:\\q\\quenlow.log", "C:\\q", "quenlow.log"},
      {"C:\\quenlow.log", "C:\\", "quenlow.log"},
      {"quenlow.log", "", "quenlow.log"},
      {"a/b\\\\c", "a/b", "c"},
      {"C:\\q\\", "C:\\q", ""},
      {"C:x", "C:", "x"},
      {"C:\\Zustand\xc3\xa4\\log", "C:\\Zustand\xc3\xa4", "log"},
  };
  for (const auto& c : cases) {
    const PathSplit split = SplitPath(c.path);
    EXPECT_EQ(split.parent, c.parent) << c.path;
    EXPECT_EQ(split.name, c.name) << c.path;
  }
  EXPECT_EQ(JoinPath("C:\\q", "quenlow.log"), "C:\\q\\quenlow.log");
  EXPECT_EQ(JoinPath("C:\\q\\", "quenlow.log"), "C:\\q\\quenlow.log");
  EXPECT_EQ(JoinPath("C:", "quenlow.log"), "C:quenlow.log");
  EXPECT_EQ(JoinPath("", "quenlow.log"), "quenlow.log");
}

TEST(WindowsPathText, FoldersFromTheRootDown) {
  using Folders = std::vector<std::wstring>;
  EXPECT_EQ(FoldersDownTo(L"C:\\a\\b"), (Folders{L"C:\\a", L"C:\\a\\b"}));
  EXPECT_EQ(FoldersDownTo(L"C:/a//./b/"), (Folders{L"C:/a", L"C:/a\\b"}));
  EXPECT_EQ(FoldersDownTo(L"\\\\srv\\share\\a"), (Folders{L"\\\\srv\\share\\a"}));
  EXPECT_EQ(FoldersDownTo(L"rel\\x"), (Folders{L"rel", L"rel\\x"}));
  EXPECT_EQ(FoldersDownTo(L"C:\\"), Folders{});
}

}  // namespace
}  // namespace quenlow::windows
