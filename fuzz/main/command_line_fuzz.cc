// The command line on arbitrary arguments (the input split at NUL bytes),
// through the parser and the option rules of `run` and `service`. Besides
// not crashing: a parsed line holds only "--" names, says the same when it
// is written out and parsed again, answers its accessors consistently, and
// run options that pass the rules keep them; every refusal is one of the
// known texts.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "main/option_map.h"
#include "main/run_options.h"

namespace {

using quenlow::OptionMap;

void Require(bool condition) {
  if (!condition) std::abort();
}

std::vector<std::string> SplitArguments(std::string_view text) {
  std::vector<std::string> args;
  if (text.empty()) return args;
  for (;;) {
    const std::size_t at = text.find('\0');
    args.emplace_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return args;
}

std::vector<std::string> WrittenOut(const quenlow::CommandLine& line) {
  std::vector<std::string> args = {line.command};
  for (const auto& [name, value] : line.options) {
    args.push_back(name);
    if (value) args.push_back(*value);
  }
  return args;
}

void CheckAccessors(const OptionMap& options) {
  for (const auto& [name, value] : options) {
    Require(name.starts_with("--"));
    Require(!value || !value->starts_with("--"));
    Require(quenlow::Present(options, name));
    Require(quenlow::OptionalValue(options, name) == value);
    auto required = quenlow::Required(options, name);
    Require(required.has_value() == value.has_value());
    if (value) Require(*required == *value);
    auto flag = quenlow::Flag(options, name);
    Require(flag.has_value() == !value.has_value());
    if (flag.has_value()) Require(*flag);
  }
}

bool KnownRunRefusal(std::string_view error) {
  for (std::string_view text :
       {"--interval-seconds must be an integer", "--interval-seconds cannot be below 10",
        "osquery requires both an absolute path and approved SHA-256 digest"}) {
    if (error == text) return true;
  }
  return error.starts_with("unknown option --") || error.starts_with("required option --") ||
         error.starts_with("flag --");
}

void CheckRunOptions(const OptionMap& options) {
  auto run = quenlow::ParseRunOptions(options);
  if (!run.has_value()) {
    Require(KnownRunRefusal(run.error()));
    return;
  }
  static constexpr std::array<std::string_view, 5> kAllowed = {
      "--state-dir", "--once", "--interval-seconds", "--osquery-path", "--osquery-sha256"};
  Require(quenlow::CheckAllowed(options, kAllowed).has_value());
  Require(run->state_dir == *options.at("--state-dir"));
  Require(run->once == options.contains("--once"));
  Require(run->interval_seconds >= quenlow::kMinimumIntervalSeconds);
  Require(run->osquery_path.has_value() == run->osquery_sha256.has_value());
  if (auto interval = quenlow::OptionalValue(options, "--interval-seconds")) {
    Require(quenlow::ParseUnsignedDecimal(*interval) == run->interval_seconds);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> args =
      SplitArguments(std::string_view(reinterpret_cast<const char*>(data), size));
  auto line = quenlow::ParseCommandLine(args);
  if (!line.has_value()) {
    Require(line.error().starts_with("unexpected positional argument ") ||
            (line.error().starts_with("option --") &&
             line.error().ends_with(" was provided more than once")));
    return 0;
  }
  Require(line->command == (args.empty() ? "help" : args[0]));
  CheckAccessors(line->options);

  // Written out in map order and read again: the same command line.
  auto again = quenlow::ParseCommandLine(WrittenOut(*line));
  Require(again.has_value() && again->command == line->command && again->options == line->options);

  CheckRunOptions(line->options);
  return 0;
}
