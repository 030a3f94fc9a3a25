/*
 * Takes the writer lock and, separately, checks that neither generation file name is in use, both
 * through an already opened directory.
 */
#include "state/state_directory.h"

namespace quenlow {

Result<std::unique_ptr<ProtectedFile>> acquire_writer_lock(ProtectedDirectory& directory) {
  ASSIGN_OR_RETURN(std::unique_ptr<ProtectedFile> lock,
                   directory.open_protected_file(kWriterLockFile, ProtectedOpenMode::kLock));
  Status locked = lock->Lock(LockWait::kFailImmediately);
  if (!locked.has_value()) {
    return Err("another Quenlow state writer is already running: " + locked.error());
  }
  return lock;
}

Status ensure_no_state(ProtectedDirectory& directory) {
  for (std::string_view name : {kStateFileA, kStateFileB}) {
    // A failed look-up is passed on as an error, so it cannot count as an absent file.
    ASSIGN_OR_RETURN(bool exists, directory.EntryExists(name));
    if (exists) return Err("agent state already exists; explicit re-enrollment is required");
  }
  return Ok();
}

}  // namespace quenlow
