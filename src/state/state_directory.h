#pragma once

// The state directory's fixed names, its writer lock and the check that
// enrollment starts from an empty directory. Files are always named
// relative to the opened directory, never by a path.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/protected_files.h"

namespace quenlow {

inline constexpr std::string_view kStateFileA = "state-a.json";  // even generations
inline constexpr std::string_view kStateFileB = "state-b.json";  // odd generations
inline constexpr std::string_view kTemporarySuffix = ".new";
inline constexpr std::string_view kWriterLockFile = "state.lock";

// Largest generation file that is read and largest encoding that is written.
inline constexpr std::uint64_t kStateFileLimit = 12'582'912;

// Takes the exclusive writer lock on state.lock of the directory without
// waiting. The lock holds until the returned file is closed. Refusal:
// "another Quenlow state writer is already running: " + the system's text.
Result<std::unique_ptr<ProtectedFile>> acquire_writer_lock(ProtectedDirectory& directory);

// Fails with "agent state already exists; explicit re-enrollment is required"
// when anything at all (a directory, a dangling link) stands under either
// generation file name. Temporary files do not count.
Status ensure_no_state(ProtectedDirectory& directory);

}  // namespace quenlow
