#pragma once

// The console's output code page: UTF-8 while the agent runs, and the code
// page it found once it ends. The console is not the agent's own: the shell
// that started it is attached to the same console, and SetConsoleOutputCP
// changes the code page for every process attached, for good
// (SetConsoleOutputCP; "Console Code Pages"). So the code page found at the
// start is put back on every way out: the return from main and exit() (an
// atexit function), and a console control event that ends the process (the
// handler puts it back before it lets the system end the process).
// Pure: the console calls are handed in, so the rule is checked anywhere.

#include <atomic>
#include <cstdint>

namespace quenlow::windows {

struct ConsoleCodePageCalls {
  std::uint32_t (*get)();           // GetConsoleOutputCP: 0 without a console
  bool (*set)(std::uint32_t page);  // SetConsoleOutputCP
};

class ConsoleCodePageSwitch {
 public:
  explicit ConsoleCodePageSwitch(ConsoleCodePageCalls calls) : calls_(calls) {}
  ConsoleCodePageSwitch(const ConsoleCodePageSwitch&) = delete;
  ConsoleCodePageSwitch& operator=(const ConsoleCodePageSwitch&) = delete;

  // Switches the console to `page`, remembering the code page it had.
  // Nothing without a console, when it has `page` already, or when the
  // switch fails.
  void SwitchTo(std::uint32_t page);
  // Puts back the remembered code page, once, on whichever thread comes
  // first; nothing when SwitchTo changed nothing.
  void Restore();

 private:
  ConsoleCodePageCalls calls_;
  std::atomic<std::uint32_t> saved_{0};  // 0: nothing to put back
};

// The process's console, switched by PrepareProcess: puts its code page
// back (the console control handler calls it before the process ends).
void RestoreConsoleCodePage();

}  // namespace quenlow::windows
