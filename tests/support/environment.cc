#include "support/environment.h"

#if defined(_WIN32)
#include <windows.h>
#endif

#include <cstdlib>

#include "support/test_support.h"

namespace quenlow::testing {

#if defined(_WIN32)
void SetEnv(const std::string& name, const std::string& value) {
  // The C runtime cannot hold an empty value (it removes the variable); the
  // process environment can.
  ::_wputenv_s(WideText(name).c_str(), WideText(value).c_str());
  ::SetEnvironmentVariableW(WideText(name).c_str(), WideText(value).c_str());
}

void UnsetEnv(const std::string& name) {
  ::_wputenv_s(WideText(name).c_str(), L"");
  ::SetEnvironmentVariableW(WideText(name).c_str(), nullptr);
}

#else

void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

#endif

}  // namespace quenlow::testing
