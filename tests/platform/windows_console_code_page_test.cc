// The console code page switch against a scripted console: what it sets
// and what it puts back. Checked on every build.

#include <gtest/gtest.h>

#include <vector>

#include "platform/windows/console_code_page.h"

namespace quenlow::windows {
namespace {

constexpr std::uint32_t kUtf8 = 65001;

// The scripted console (plain functions: the calls are function pointers).
std::uint32_t g_page = 0;  // 0: no console
bool g_set_fails = false;
std::vector<std::uint32_t> g_sets;

std::uint32_t GetPage() { return g_page; }
bool SetPage(std::uint32_t page) {
  g_sets.push_back(page);
  if (g_set_fails) return false;
  g_page = page;
  return true;
}

TEST(WindowsConsoleCodePage, PutsBackWhatItFoundOnce) {
  const struct {
    const char* name;
    std::uint32_t found;
    bool set_fails;
    std::vector<std::uint32_t> sets;  // every SetConsoleOutputCP, in order
    std::uint32_t after;              // the console's code page at the end
  } cases[] = {
      {"no console", 0, false, {}, 0},
      {"the operator's code page", 850, false, {kUtf8, 850}, 850},
      {"UTF-8 already", kUtf8, false, {}, kUtf8},
      {"the switch fails", 437, true, {kUtf8}, 437},
  };
  for (const auto& c : cases) {
    g_page = c.found;
    g_set_fails = c.set_fails;
    g_sets.clear();
    ConsoleCodePageSwitch console({GetPage, SetPage});
    console.SwitchTo(kUtf8);
    if (!c.set_fails && c.found != 0) {
      EXPECT_EQ(g_page, kUtf8) << c.name;
    }
    // The console handler and the exit function may both come by.
    console.Restore();
    console.Restore();
    EXPECT_EQ(g_sets, c.sets) << c.name;
    EXPECT_EQ(g_page, c.after) << c.name;
  }
}

}  // namespace
}  // namespace quenlow::windows
