#include "platform/windows/console_code_page.h"

namespace quenlow::windows {

void ConsoleCodePageSwitch::SwitchTo(std::uint32_t page) {
  const std::uint32_t found = calls_.get();
  if (found == 0 || found == page) return;
  // Remembered first: a control event during the switch puts it back too.
  saved_.store(found);
  if (!calls_.set(page)) saved_.store(0);
}

void ConsoleCodePageSwitch::Restore() {
  const std::uint32_t found = saved_.exchange(0);
  if (found != 0) (void)calls_.set(found);
}

}  // namespace quenlow::windows
