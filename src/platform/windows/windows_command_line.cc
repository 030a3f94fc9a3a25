#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include "platform/command_line.h"
#include "platform/windows/wide_text.h"

namespace quenlow {

Result<std::vector<std::string>> CommandLineArguments(int, char**) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (wide == nullptr) return Err("cannot read the command line");
  std::vector<std::string> arguments;
  Status converted = Ok();
  for (int i = 1; i < count && converted.has_value(); ++i) {
    Result<std::string> argument = windows::Utf8FromWide(wide[i]);
    if (argument.has_value()) {
      arguments.push_back(std::move(argument).value());
    } else {
      converted = Err("the command line is not valid Unicode");
    }
  }
  ::LocalFree(wide);
  RETURN_IF_ERROR(converted);
  return arguments;
}

}  // namespace quenlow
