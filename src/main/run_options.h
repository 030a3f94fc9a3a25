#pragma once

// The options of `run` and `service`.

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "main/option_map.h"

namespace quenlow {

inline constexpr std::uint64_t kDefaultIntervalSeconds = 60;
inline constexpr std::uint64_t kMinimumIntervalSeconds = 10;

struct RunOptions {
  std::string state_dir;
  bool once = false;
  std::uint64_t interval_seconds = kDefaultIntervalSeconds;
  // Both or neither; their form is checked when the run loop starts.
  std::optional<std::string> osquery_path;
  std::optional<std::string> osquery_sha256;
};

// Applies the option rules of `run` and `service`, in the order the
// operator sees them reported.
Result<RunOptions> ParseRunOptions(const OptionMap& options);

// An unsigned 64-bit decimal: digits only, one optional leading "+".
std::optional<std::uint64_t> ParseUnsignedDecimal(std::string_view text);

}  // namespace quenlow
