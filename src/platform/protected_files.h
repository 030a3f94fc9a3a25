#pragma once

// Protected files: the state directory and the files in it (generation
// files, their temporaries, lock files, the local action log). Every open
// refuses links, refuses what another user owns, applies owner-only access
// and checks the file before touching its content, so that another local
// user cannot redirect, read or plant what the agent stores there.
//
// The directory is opened once and checked (ensure_state_directory); all
// later work goes through that handle and names files relative to it, so a
// directory swapped for a link after the check cannot redirect anything. A
// name is one path component, never a path.
//
// The interface is injected (never reached through a global behind the
// caller's back) so that tests can substitute a file system that fails on
// demand or loses unsynced data.
//
// POSIX form:
// - directory: the path without trailing "/" or "/." is opened with
//   O_DIRECTORY | O_NOFOLLOW (a trailing slash would make the kernel follow
//   a final link); the open descriptor must be a directory owned by the
//   effective user; mode 0700 is set on it. Files are reached with openat,
//   renameat, unlinkat and fstatat relative to it, and fsync of the
//   descriptor makes names durable.
// - file: opened with O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK; it must be a
//   regular file with exactly one link, owned by the effective user, before
//   anything else happens; mode 0600 is set on the open descriptor.
// - lock: flock(LOCK_EX), with LOCK_NB when not waiting; held until the file
//   is closed. The descriptor is close-on-exec, so a child process never
//   inherits the lock.
// Windows form (same shape): the directory is a handle opened with backup
// semantics and FILE_FLAG_OPEN_REPARSE_POINT; files are opened relative to
// it (NtCreateFile with the directory as RootDirectory), renamed and
// deleted through SetFileInformationByHandle with the directory as the
// rename root, flushed with FlushFileBuffers on the handle; the owner in the
// security descriptor must be the process token's user.
//
// Error texts are the operating system's text (OsErrorText) or one of the
// messages below, so that callers can add their own prefix.
//
// Typical uses:
// - a writer lock: directory->open_protected_file("state.lock", kLock), then
//   Lock(kFailImmediately); keep the file open while writing.
// - an append-only log under a waiting lock: open the lock file in kLock
//   mode and Lock(kWait); check the log's size through
//   open_protected_file_if_present; rotate with Rename; open the log in
//   kAppend mode, Write, Sync when the line must be durable (and Sync the
//   directory for a new name), Close the log, then drop the lock file.
// - a durable replacement: Remove a leftover "<name>.new", open it in
//   kCreateNew mode, Write, Sync, Close, Rename over <name>, Sync the
//   directory.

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

// Another user owns the state directory: "state directory must be owned by
// the user running the agent: " + path.
std::string DirectoryNotOwnedMessage(std::string_view path);
// Another user owns a file of the state directory: "state path must be
// owned by the user running the agent: " + path.
std::string FileNotOwnedMessage(std::string_view path);

enum class ProtectedOpenMode {
  kRead,       // existing file only; a missing file is a not-found error
  kCreateNew,  // a new file only; any existing entry (a link included) is an error
  kAppend,     // create or open, keep the content; every write goes to the end
  kLock,       // create or open, keep the content (for lock files)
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

// An open, checked state directory. Every name is one component of a path
// (no separator, not "." or ".."), resolved relative to this directory.
class ProtectedDirectory {
 public:
  virtual ~ProtectedDirectory() = default;

  // The path the directory was opened by, for messages only: nothing is
  // ever opened through it again.
  virtual const std::string& path() const = 0;

  // Opens a file of the directory. A link, a non-regular file or a file
  // with more than one name fails with kNotSingleLinkFileMessage, a file of
  // another user with FileNotOwnedMessage; such a file is left untouched
  // (neither re-permissioned nor emptied).
  virtual Result<std::unique_ptr<ProtectedFile>> open_protected_file(std::string_view name,
                                                                     ProtectedOpenMode mode) = 0;

  // Read mode, except that a missing file gives nullptr instead of an error
  // (for callers that treat absence as a normal case, such as a rotation
  // check).
  virtual Result<std::unique_ptr<ProtectedFile>> open_protected_file_if_present(
      std::string_view name) = 0;

  // Whether anything at all (a dangling link included) exists under the
  // name; the entry itself is examined, links are not followed. Not-found
  // gives false; any other failure is returned.
  virtual Result<bool> EntryExists(std::string_view name) = 0;

  // Whether the name leads to something, following links; every failure of
  // the query counts as absence.
  virtual bool Exists(std::string_view name) = 0;

  // Moves `from` over `to`, replacing it atomically. The move is durable
  // only after Sync.
  virtual Status Rename(std::string_view from, std::string_view to) = 0;

  // Deletes one name (not a directory).
  virtual Status Remove(std::string_view name) = 0;

  // Flushes the directory's entries (creations, renames, removals) to
  // stable storage.
  virtual Status Sync() = 0;
};

class ProtectedFiles {
 public:
  virtual ~ProtectedFiles() = default;

  // Creates the directory and any missing ancestors (nothing happens to
  // those that exist). Apply ensure_state_directory afterwards.
  virtual Status CreateDirectories(const std::string& path) = 0;

  // Opens the directory itself (a final link is not followed, also when the
  // path ends in a separator), checks it and gives it owner-only access. A
  // missing directory is an operating-system error; it is never created
  // here. A link or non-directory fails with kNotLocalDirectoryMessage, a
  // directory of another user with DirectoryNotOwnedMessage (and is left
  // unchanged).
  virtual Result<std::unique_ptr<ProtectedDirectory>> ensure_state_directory(
      const std::string& path) = 0;
};

// The operating system's protected files. Lives for the whole process; hand
// it to the code that needs it.
ProtectedFiles& DefaultProtectedFiles();

}  // namespace quenlow
