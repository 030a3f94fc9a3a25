#pragma once

// The process entry: parses the command line, dispatches to the command
// body and turns its outcome into the exit status.

#include <ostream>
#include <span>
#include <string>

#include "base/result.h"
#include "main/command_context.h"
#include "main/input_file.h"
#include "main/option_map.h"

namespace quenlow {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitFailure = 2;

// Runs one command line (the arguments after the program name). Failures are
// written as one "Quenlow agent: " line on `err`; nothing reaches `out` then.
int RunEntry(std::span<const std::string> args, Env& env, ProtectedFiles& files, std::ostream& out,
             std::ostream& err);

// Parses and dispatches; the returned error is what the entry prints.
Status Dispatch(std::span<const std::string> args, CommandContext& context);

}  // namespace quenlow
