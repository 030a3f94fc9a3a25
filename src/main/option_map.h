#pragma once

// The command line: one command word and an ordered map of options.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quenlow {

// Option name (with its leading "--") to its value; a bare flag has none.
// Ordered by the bytes of the name.
using OptionMap = std::map<std::string, std::optional<std::string>>;

struct CommandLine {
  std::string command;  // "help" when no argument was given
  OptionMap options;
};

// Parses the arguments after the program name.
Result<CommandLine> ParseCommandLine(std::span<const std::string> args);

// Fails on the smallest (in byte order) name that is not in `allowed`.
Status CheckAllowed(const OptionMap& options, std::span<const std::string_view> allowed);

// The value of `name`; absent or a bare flag is an error.
Result<std::string> Required(const OptionMap& options, std::string_view name);

// The value of `name`; absent and a bare flag both give nullopt.
std::optional<std::string> OptionalValue(const OptionMap& options, std::string_view name);

// True when `name` is present; a value makes it an error.
Result<bool> Flag(const OptionMap& options, std::string_view name);

// True when `name` is present, with or without a value.
bool Present(const OptionMap& options, std::string_view name);

}  // namespace quenlow
