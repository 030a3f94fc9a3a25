#include "state/state_directory.h"

#include <filesystem>

namespace quenlow {

std::string StatePath(const std::string& directory, std::string_view name) {
  return (std::filesystem::path(directory) / name).string();
}

Result<std::unique_ptr<ProtectedFile>> acquire_writer_lock(ProtectedFiles& files,
                                                           const std::string& directory) {
  ASSIGN_OR_RETURN(
      std::unique_ptr<ProtectedFile> lock,
      files.open_protected_file(StatePath(directory, kWriterLockFile), ProtectedOpenMode::kLock));
  Status locked = lock->Lock(LockWait::kFailImmediately);
  if (!locked.has_value()) {
    return Err("another Quenlow state writer is already running: " + locked.error());
  }
  return lock;
}

Status ensure_no_state(ProtectedFiles& files, const std::string& directory) {
  for (std::string_view name : {kStateFileA, kStateFileB}) {
    ASSIGN_OR_RETURN(bool exists, files.EntryExists(StatePath(directory, name)));
    if (exists) return Err("agent state already exists; explicit re-enrollment is required");
  }
  return Ok();
}

}  // namespace quenlow
