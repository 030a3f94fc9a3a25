#pragma once

// The command line as the process was given it, as UTF-8 text.

#include <string>
#include <vector>

#include "base/result.h"

namespace quenlow {

// The arguments after the program name. POSIX: argv unchanged. Windows: the
// UTF-16 command line (GetCommandLineW), split by the system's rules, since
// argv there is in the ANSI code page and characters outside it are lost;
// text that is not valid UTF-16 is refused rather than altered.
Result<std::vector<std::string>> CommandLineArguments(int argc, char** argv);

}  // namespace quenlow
