#include "main/option_map.h"

#include <algorithm>

namespace quenlow {
namespace {

bool StartsWithDashes(std::string_view arg) { return arg.starts_with("--"); }

}  // namespace

Result<CommandLine> ParseCommandLine(std::span<const std::string> args) {
  CommandLine line;
  line.command = args.empty() ? "help" : args[0];
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (!StartsWithDashes(name)) return Err("unexpected positional argument " + name);
    if (line.options.contains(name)) {
      return Err("option " + name + " was provided more than once");
    }
    std::optional<std::string> value;
    if (i + 1 < args.size() && !StartsWithDashes(args[i + 1])) value = args[++i];
    line.options.emplace(name, std::move(value));
  }
  return line;
}

Status CheckAllowed(const OptionMap& options, std::span<const std::string_view> allowed) {
  for (const auto& [name, value] : options) {
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return Err("unknown option " + name);
    }
  }
  return Ok();
}

Result<std::string> Required(const OptionMap& options, std::string_view name) {
  auto it = options.find(std::string(name));
  if (it == options.end() || !it->second.has_value()) {
    return Err("required option " + std::string(name) + " is missing a value");
  }
  return *it->second;
}

std::optional<std::string> OptionalValue(const OptionMap& options, std::string_view name) {
  auto it = options.find(std::string(name));
  if (it == options.end()) return std::nullopt;
  return it->second;
}

Result<bool> Flag(const OptionMap& options, std::string_view name) {
  auto it = options.find(std::string(name));
  if (it == options.end()) return false;
  if (it->second.has_value()) {
    return Err("flag " + std::string(name) + " does not take a value");
  }
  return true;
}

bool Present(const OptionMap& options, std::string_view name) {
  return options.contains(std::string(name));
}

}  // namespace quenlow
