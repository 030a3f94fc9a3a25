#pragma once

// Protected files: the state directory and the files in it (generation
// files, their temporaries, lock files, the local action log). Every open
// refuses links, applies owner-only access and checks the file before
// touching its content, so that another local user cannot redirect, read or
// plant what the agent stores there.
//
// The interface is injected (never reached through a global behind the
// caller's back) so that tests can substitute a file system that fails on
// demand or loses unsynced data.
//
// POSIX form:
// - directory: must be a real directory, not a symbolic link; mode 0700.
// - file: opened with O_NOFOLLOW | O_CLOEXEC; it must be a regular file with
//   exactly one link before anything else happens; mode 0600 is set on the
//   open descriptor; only then does Replace empty it.
// - lock: flock(LOCK_EX), with LOCK_NB when not waiting; held until the file
//   is closed. The descriptor is close-on-exec, so a child process never
//   inherits the lock.
//
// - Read mode opens read-only (a reader needs no write access); the other
//   modes open read-write and create the file with mode 0600.
//
// Error texts are the operating system's text (OsErrorText) or one of the
// two messages below, so that callers can add their own prefix.
//
// Typical uses:
// - a writer lock: open_protected_file(dir/"state.lock", kLock), then
//   Lock(kFailImmediately); keep the file open while writing.
// - an append-only log under a waiting lock: ensure_state_directory(dir);
//   open the lock file in kLock mode and Lock(kWait); check the log's size
//   through open_protected_file_if_present; rotate with Remove and Rename;
//   open the log in kAppend mode, Write, Sync when the line must be durable,
//   Close the log, then drop the lock file.
// - a durable replacement: open "<name>.new" in kReplace mode, Write, Sync,
//   Close, Rename over <name>, SyncDirectory.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quenlow {

inline constexpr std::string_view kNotLocalDirectoryMessage =
    "state directory must be a non-reparse local directory";
inline constexpr std::string_view kNotSingleLinkFileMessage =
    "state path must be a non-reparse single-link regular file";

enum class ProtectedOpenMode {
  kRead,     // existing file only; a missing file is a not-found error
  kReplace,  // create or open, then empty it (after the checks)
  kAppend,   // create or open, keep the content; every write goes to the end
  kLock,     // create or open, keep the content (for lock files)
};

enum class LockWait {
  kFailImmediately,  // refuse at once when another holder has it
  kWait,             // block until the other holder lets go
};

// One open protected file. Dropping it closes the file (and releases a lock
// taken on it); use Close() where the outcome of the close matters.
class ProtectedFile {
 public:
  virtual ~ProtectedFile() = default;

  // The current size, queried through the open file.
  virtual Result<std::uint64_t> Size() = 0;
  // Reads up to buffer.size() bytes from the current position; 0 at the end.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
  // Writes every byte (short writes are continued). A failure may leave a
  // part written.
  virtual Status Write(std::span<const std::uint8_t> bytes) = 0;
  // Flushes the content to stable storage.
  virtual Status Sync() = 0;
  // Takes the exclusive lock on the whole file; it is held until the file
  // is closed. The error is the operating system's text.
  virtual Status Lock(LockWait wait) = 0;
  // Closes the file and reports a failure of the close itself. Later calls
  // on the object fail.
  virtual Status Close() = 0;
};

class ProtectedFiles {
 public:
  virtual ~ProtectedFiles() = default;

  // Checks the entry itself (a link is not followed) and gives the directory
  // owner-only access. A missing directory is an operating-system error; it
  // is never created here. A link or non-directory fails with
  // kNotLocalDirectoryMessage.
  virtual Status ensure_state_directory(const std::string& directory) = 0;

  // Opens a file of a protected directory. A link, a non-regular file or a
  // file with more than one name fails with kNotSingleLinkFileMessage and is
  // left untouched (neither re-permissioned nor emptied).
  virtual Result<std::unique_ptr<ProtectedFile>> open_protected_file(const std::string& path,
                                                                     ProtectedOpenMode mode) = 0;

  // Read mode, except that a missing file gives nullptr instead of an error
  // (for callers that treat absence as a normal case, such as a rotation
  // check).
  virtual Result<std::unique_ptr<ProtectedFile>> open_protected_file_if_present(
      const std::string& path) = 0;

  // Whether anything at all (a dangling link included) exists under the
  // name; the entry itself is examined, links are not followed. Not-found
  // gives false; any other failure is returned.
  virtual Result<bool> EntryExists(const std::string& path) = 0;

  // Whether the path names something, following links; every failure of
  // the query counts as absence.
  virtual bool Exists(const std::string& path) = 0;

  // Moves `from` over `to`, replacing it atomically. The move is durable
  // only after SyncDirectory on the directory that holds both.
  virtual Status Rename(const std::string& from, const std::string& to) = 0;

  // Deletes one name.
  virtual Status Remove(const std::string& path) = 0;

  // Flushes the directory's entries (creations, renames, removals) to
  // stable storage.
  virtual Status SyncDirectory(const std::string& directory) = 0;
};

// The operating system's protected files. Lives for the whole process; hand
// it to the code that needs it.
ProtectedFiles& DefaultProtectedFiles();

}  // namespace quenlow
