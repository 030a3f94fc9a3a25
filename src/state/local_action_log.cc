#include "state/local_action_log.h"

#include <memory>

#include "base/utf8.h"
#include "platform/path_names.h"

namespace quenlow {
namespace {

// The file names of the log, its lock file and its rotations .1 to .3, all
// in the log's directory.
struct LogNames {
  std::string log;
  std::string lock;
  std::string rotations[kActionLogRotationsKept];
};

// The derived names follow the log's own name, or "quenlow.log" when that
// is not valid Unicode.
LogNames NamesFor(std::string log_name) {
  std::string base = log_name;
  if (base.empty() || !IsValidUtf8(base)) base = std::string(kActionLogFileName);
  LogNames names;
  names.log = std::move(log_name);
  names.lock = base + ".lock";
  for (int n = 1; n <= kActionLogRotationsKept; ++n) {
    names.rotations[n - 1] = base + "." + std::to_string(n);
  }
  return names;
}

// Shifts the rotations up by one and moves the log to .1. Each move
// replaces its target, so the oldest rotation goes with the move onto it
// and no file is ever deleted on its own. Shifting stops at the first
// missing rotation: a gap is what a rotation cut short leaves, and the
// files above it are still to be kept. So a crash between any two steps
// loses nothing, and the next rotation carries the cut one on.
Status Rotate(ProtectedDirectory& directory, const LogNames& names) {
  int shifted = kActionLogRotationsKept - 1;
  for (int n = 1; n < kActionLogRotationsKept; ++n) {
    ASSIGN_OR_RETURN(bool exists, directory.EntryExists(names.rotations[n - 1]));
    if (!exists) {
      shifted = n - 1;
      break;
    }
  }
  for (int n = shifted; n >= 1; --n) {
    RETURN_IF_ERROR(directory.Rename(names.rotations[n - 1], names.rotations[n]));
  }
  return directory.Rename(names.log, names.rotations[0]);
}

Status RotateIfDue(ProtectedDirectory& directory, const LogNames& names) {
  ASSIGN_OR_RETURN(std::unique_ptr<ProtectedFile> log,
                   directory.open_protected_file_if_present(names.log));
  if (log == nullptr) return Ok();
  ASSIGN_OR_RETURN(std::uint64_t size, log->Size());
  log.reset();
  if (size < kActionLogRotationBytes) return Ok();
  return Rotate(directory, names);
}

Status AppendIn(ProtectedDirectory& directory, const LogNames& names, const ActionLogEntry& entry) {
  // Closing this file (on every return) releases the lock, after the log
  // itself was closed.
  ASSIGN_OR_RETURN(std::unique_ptr<ProtectedFile> lock,
                   directory.open_protected_file(names.lock, ProtectedOpenMode::kLock));
  RETURN_IF_ERROR(lock->Lock(LockWait::kWait));

  RETURN_IF_ERROR(RotateIfDue(directory, names));

  ASSIGN_OR_RETURN(std::unique_ptr<ProtectedFile> log,
                   directory.open_protected_file(names.log, ProtectedOpenMode::kAppend));
  const std::string line = FormatActionLogLine(entry);
  RETURN_IF_ERROR(log->Write({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}));
  if (ActionLogLineIsFlushed(entry.action)) {
    RETURN_IF_ERROR(log->Sync());
    // The file's name (new after a rotation or a first append) must be as
    // durable as its content, or the flushed line can vanish with it.
    RETURN_IF_ERROR(directory.Sync());
  }
  return log->Close();
}

}  // namespace

std::string ActionLogPath(const std::string& state_directory) {
  return JoinPathName(state_directory, kActionLogFileName);
}

bool ActionLogLineIsFlushed(std::string_view action) {
  return action.starts_with("job.") || action.starts_with("enrollment.");
}

Status LocalActionLog::append(ProtectedFiles& files, const std::string& log_path,
                              const ActionLogEntry& entry) {
  PathSplit path = SplitPathName(log_path);
  std::string directory_path = std::move(path.parent);
  if (directory_path.empty()) {
    directory_path = ".";
  } else {
    RETURN_IF_ERROR(files.CreateDirectories(directory_path));
  }
  ASSIGN_OR_RETURN(std::unique_ptr<ProtectedDirectory> directory,
                   files.ensure_state_directory(directory_path));
  return AppendIn(*directory, NamesFor(std::move(path.name)), entry);
}

Status LocalActionLog::append(ProtectedDirectory& directory, const ActionLogEntry& entry) {
  return AppendIn(directory, NamesFor(std::string(kActionLogFileName)), entry);
}

}  // namespace quenlow
