#include "main/run_options.h"

#include <array>
#include <limits>

namespace quenlow {

std::optional<std::uint64_t> ParseUnsignedDecimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<RunOptions> ParseRunOptions(const OptionMap& options) {
  static constexpr std::array<std::string_view, 5> kAllowed = {
      "--state-dir", "--once", "--interval-seconds", "--osquery-path", "--osquery-sha256"};
  RETURN_IF_ERROR(CheckAllowed(options, kAllowed));

  RunOptions run;
  ASSIGN_OR_RETURN(run.state_dir, Required(options, "--state-dir"));
  ASSIGN_OR_RETURN(run.once, Flag(options, "--once"));

  if (auto interval = OptionalValue(options, "--interval-seconds")) {
    auto parsed = ParseUnsignedDecimal(*interval);
    if (!parsed) return Err("--interval-seconds must be an integer");
    run.interval_seconds = *parsed;
  }
  if (run.interval_seconds < kMinimumIntervalSeconds) {
    return Err("--interval-seconds cannot be below 10");
  }

  bool has_path = Present(options, "--osquery-path");
  bool has_digest = Present(options, "--osquery-sha256");
  if (has_path != has_digest) {
    return Err("osquery requires both an absolute path and approved SHA-256 digest");
  }
  if (has_path) {
    ASSIGN_OR_RETURN(run.osquery_path, Required(options, "--osquery-path"));
    ASSIGN_OR_RETURN(run.osquery_sha256, Required(options, "--osquery-sha256"));
  }
  return run;
}

}  // namespace quenlow
