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

TEST(WindowsPathText, FinalPathsLoseThePrefixOnlyWhereThatNamesTheSameFile) {
  const struct {
    std::wstring final_path;
    std::wstring program;  // empty: unchanged
  } cases[] = {
      {L"\\\\?\\C:\\Program Files\\osquery\\osqueryi.exe",
       L"C:\\Program Files\\osquery\\osqueryi.exe"},
      {L"\\\\?\\UNC\\srv\\share\\osqueryi.exe", L"\\\\srv\\share\\osqueryi.exe"},
      {L"\\\\?\\c:\\Zustand\u00e4\\x.exe", L"c:\\Zustand\u00e4\\x.exe"},
      {L"\\\\?\\C:\\d\\console.exe", L"C:\\d\\console.exe"},
      {L"\\\\?\\C:\\d\\com10.exe", L"C:\\d\\com10.exe"},
      {L"\\\\?\\C:\\d\\.x.exe", L"C:\\d\\.x.exe"},
      // The system's parsing would drop, resolve or read as a device.
      {L"\\\\?\\C:\\dir.\\x.exe", L""},
      {L"\\\\?\\C:\\dir\\x.exe ", L""},
      {L"\\\\?\\C:\\a\\..\\x.exe", L""},
      {L"\\\\?\\C:\\a\\.\\x.exe", L""},
      {L"\\\\?\\C:\\a\\\\x.exe", L""},
      {L"\\\\?\\C:\\con\\x.exe", L""},
      {L"\\\\?\\C:\\d\\NUL.txt", L""},
      {L"\\\\?\\C:\\d\\aux .exe", L""},
      {L"\\\\?\\C:\\d\\Com1.exe", L""},
      {L"\\\\?\\C:\\d\\lpt\u00b9", L""},
      {L"\\\\?\\UNC\\srv.\\share\\x.exe", L""},
      {L"\\\\?\\C:\\d/x.exe", L""},
      // Not a drive or a share: as it is.
      {L"\\\\?\\Volume{0d2b5c9e-0000-0000-0000-100000000000}\\x.exe", L""},
      {L"\\\\?\\C:", L""},
      {L"C:\\x.exe", L""},
  };
  for (const auto& c : cases) {
    const std::wstring expected = c.program.empty() ? c.final_path : c.program;
    EXPECT_EQ(ProgramPathFromFinalPath(c.final_path), expected)
        << std::string(c.final_path.begin(), c.final_path.end());
  }
}

TEST(WindowsPathText, FinalPathsOfMaxPathOrLongerKeepThePrefix) {
  // "C:\" and a name: 259 units is the longest that goes without.
  for (const std::size_t length : {259u, 260u, 400u}) {
    const std::wstring plain = L"C:\\" + std::wstring(length - 7, L'a') + L".exe";
    ASSERT_EQ(plain.size(), length);
    const std::wstring final_path = L"\\\\?\\" + plain;
    EXPECT_EQ(ProgramPathFromFinalPath(final_path), length < 260 ? plain : final_path) << length;
  }
  const std::wstring share = L"\\\\srv\\share\\" + std::wstring(244, L'b') + L".exe";
  ASSERT_EQ(share.size(), 260u);
  const std::wstring final_share = L"\\\\?\\UNC" + share.substr(1);
  EXPECT_EQ(ProgramPathFromFinalPath(final_share), final_share);
  EXPECT_EQ(ProgramPathFromFinalPath(L"\\\\?\\UNC" + share.substr(1, 258)), share.substr(0, 259));
}

}  // namespace
}  // namespace quenlow::windows
