#include "state/local_action_log.h"

#include <filesystem>
#include <memory>
#include <system_error>

#include "base/utf8.h"
#include "platform/env.h"

namespace quenlow {
namespace {

namespace fs = std::filesystem;

// The names derived from the log path: its directory (empty when the path
// has none), the lock file and the rotations .1 to .3.
struct LogNames {
  std::string directory;
  std::string lock;
  std::string rotations[kActionLogRotationsKept];
};

LogNames NamesFor(const std::string& log_path) {
  const fs::path path(log_path);
  std::string name = path.filename().string();
  if (name.empty() || !IsValidUtf8(name)) name = std::string(kActionLogFileName);
  const fs::path directory = path.parent_path();
  auto sibling = [&directory, &name](std::string_view suffix) {
    return (directory / (name + std::string(suffix))).string();
  };

  LogNames names;
  names.directory = directory.string();
  names.lock = sibling(".lock");
  for (int n = 1; n <= kActionLogRotationsKept; ++n) {
    names.rotations[n - 1] = sibling("." + std::to_string(n));
  }
  return names;
}

Status CreateProtectedDirectory(ProtectedFiles& files, const std::string& directory) {
  std::error_code error;
  fs::create_directories(directory, error);
  if (error) return Err(OsErrorText(error.value()));
  return files.ensure_state_directory(directory);
}

// Drops the oldest rotation and shifts the others up by one: .2 -> .3,
// .1 -> .2, log -> .1. Runs under the lock.
Status Rotate(ProtectedFiles& files, const std::string& log_path, const LogNames& names) {
  const std::string& oldest = names.rotations[kActionLogRotationsKept - 1];
  ASSIGN_OR_RETURN(bool oldest_exists, files.EntryExists(oldest));
  if (oldest_exists) RETURN_IF_ERROR(files.Remove(oldest));
  for (int n = kActionLogRotationsKept - 1; n >= 1; --n) {
    ASSIGN_OR_RETURN(bool exists, files.EntryExists(names.rotations[n - 1]));
    if (exists) RETURN_IF_ERROR(files.Rename(names.rotations[n - 1], names.rotations[n]));
  }
  return files.Rename(log_path, names.rotations[0]);
}

Status RotateIfDue(ProtectedFiles& files, const std::string& log_path, const LogNames& names) {
  ASSIGN_OR_RETURN(std::unique_ptr<ProtectedFile> log,
                   files.open_protected_file_if_present(log_path));
  if (log == nullptr) return Ok();
  ASSIGN_OR_RETURN(std::uint64_t size, log->Size());
  log.reset();
  if (size < kActionLogRotationBytes) return Ok();
  return Rotate(files, log_path, names);
}

}  // namespace

std::string ActionLogPath(const std::string& state_directory) {
  return (fs::path(state_directory) / kActionLogFileName).string();
}

bool ActionLogLineIsFlushed(std::string_view action) {
  return action.starts_with("job.") || action.starts_with("enrollment.");
}

Status LocalActionLog::append(ProtectedFiles& files, const std::string& log_path,
                              const ActionLogEntry& entry) {
  const LogNames names = NamesFor(log_path);
  if (!names.directory.empty()) RETURN_IF_ERROR(CreateProtectedDirectory(files, names.directory));

  // Closing this file (on every return) releases the lock, after the log
  // itself was closed.
  ASSIGN_OR_RETURN(std::unique_ptr<ProtectedFile> lock,
                   files.open_protected_file(names.lock, ProtectedOpenMode::kLock));
  RETURN_IF_ERROR(lock->Lock(LockWait::kWait));

  RETURN_IF_ERROR(RotateIfDue(files, log_path, names));

  ASSIGN_OR_RETURN(std::unique_ptr<ProtectedFile> log,
                   files.open_protected_file(log_path, ProtectedOpenMode::kAppend));
  const std::string line = FormatActionLogLine(entry);
  RETURN_IF_ERROR(log->Write({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()}));
  if (ActionLogLineIsFlushed(entry.action)) {
    RETURN_IF_ERROR(log->Sync());
    // The file's name (new after a rotation or a first append) must be as
    // durable as its content, or the flushed line can vanish with it.
    RETURN_IF_ERROR(files.SyncDirectory(names.directory.empty() ? "." : names.directory));
  }
  return log->Close();
}

}  // namespace quenlow
