#pragma once

// The approved osquery executable: where it is and the SHA-256 digest of the
// exact file the operator approved. It is checked at start-up and again
// before every run.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/child_process.h"

namespace quenlow {

struct OsqueryConfig {
  // Absolute path of the approved executable.
  std::string path;
  std::array<std::uint8_t, 32> sha256{};
};

// The largest executable that is hashed.
inline constexpr std::uint64_t kMaxOsqueryExecutableBytes = 64ull * 1024 * 1024;
// Hashing reads the file in blocks of this size.
inline constexpr std::size_t kOsqueryHashBlockBytes = 65536;

// Start-up check of the two `run` options. The path must be absolute and
// name a regular file (links followed; a directory or a dangling link
// fails): otherwise "osquery_path_must_be_absolute_file". The digest must be
// exactly 64 hexadecimal digits, either case: otherwise
// "osquery_invalid_sha256". Then the executable is verified once and closed;
// its failure reason is the error. Errors are the bare reason codes, but for
// an executable refused because others could change it, which the operator
// must be able to find: "osquery_open_failed: " + the launcher's text, which
// names the file or folder.
Result<OsqueryConfig> validate_config(const std::string& path, std::string_view sha256_text,
                                      ProcessLauncher& launcher);

// Opens the executable and checks its size and digest (see
// osquery_reasons.h for the failure reasons). On success the open file is
// returned: keep it open until the run that uses it has completely finished.
Result<std::unique_ptr<ProgramFile>> verify_executable(const OsqueryConfig& config,
                                                       ProcessLauncher& launcher);

}  // namespace quenlow
