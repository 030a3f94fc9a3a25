#pragma once

// The local action log: a plain-text, append-only record in the state
// directory of everything the agent decided or did, readable by an
// administrator even when the control plane never heard of it. Writers in
// different processes are serialised by an exclusive, waiting lock on
// "<log>.lock"; the log rotates at 5 MiB, keeping three older files
// ("<log>.1" the most recent). A rotation cut short by a crash loses no
// file: the next one carries it on.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/protected_files.h"
#include "state/action_log_line.h"

namespace quenlow {

inline constexpr std::string_view kActionLogFileName = "quenlow.log";
// Size of the log at which the next append first rotates it.
inline constexpr std::uint64_t kActionLogRotationBytes = 5'242'880;
inline constexpr int kActionLogRotationsKept = 3;

// The state directory joined with "quenlow.log".
std::string ActionLogPath(const std::string& state_directory);

// Whether lines of `action` reach stable storage before append returns
// (the "job." and "enrollment." actions).
bool ActionLogLineIsFlushed(std::string_view action);

class LocalActionLog {
 public:
  LocalActionLog() = delete;

  // Writes one line. Keeps nothing between calls: each call creates the
  // log's directory when missing, opens and checks it, takes the lock
  // (waiting for other writers), rotates when the log has reached the
  // threshold, appends the line, flushes it when its action asks for that,
  // and closes everything. All file work goes through the directory opened
  // at the start. Failures are returned with the system's text or the
  // protected files' messages; a failed write may leave part of the line.
  static Status append(ProtectedFiles& files, const std::string& log_path,
                       const ActionLogEntry& entry);

  // The same for "quenlow.log" in a state directory that is already open
  // (for example the store's).
  static Status append(ProtectedDirectory& directory, const ActionLogEntry& entry);
};

}  // namespace quenlow
