#pragma once

// The reason codes of the osquery runner: the `reason` of an unavailable
// result, a failed job's reason, or the error that ends start-up.

#include <string>
#include <string_view>

#include "base/result.h"

namespace quenlow::osquery_reason {

// Start-up checks of the configuration.
inline constexpr std::string_view kPathMustBeAbsoluteFile = "osquery_path_must_be_absolute_file";
inline constexpr std::string_view kInvalidSha256 = "osquery_invalid_sha256";

// Checking the executable before each run.
inline constexpr std::string_view kOpenFailed = "osquery_open_failed";
inline constexpr std::string_view kMetadataFailed = "osquery_metadata_failed";
inline constexpr std::string_view kExecutableTooLarge = "osquery_executable_too_large";
inline constexpr std::string_view kHashFailed = "osquery_hash_failed";
inline constexpr std::string_view kHashMismatch = "osquery_hash_mismatch";

// Running the query.
inline constexpr std::string_view kStartFailed = "osquery_start_failed";
inline constexpr std::string_view kOutputUnavailable = "osquery_output_unavailable";
inline constexpr std::string_view kReadFailed = "osquery_read_failed";
inline constexpr std::string_view kOutputTooLarge = "osquery_output_too_large";
inline constexpr std::string_view kWaitFailed = "osquery_wait_failed";
inline constexpr std::string_view kFailed = "osquery_failed";
inline constexpr std::string_view kTimeout = "osquery_timeout";

// Checking the output.
inline constexpr std::string_view kInvalidJson = "osquery_invalid_json";
inline constexpr std::string_view kInvalidRows = "osquery_invalid_rows";
inline constexpr std::string_view kInvalidInventory = "osquery_invalid_inventory";

}  // namespace quenlow::osquery_reason
