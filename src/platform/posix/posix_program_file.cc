/*
 * Opens a program file, checks who could alter it, and builds the in-memory copy that is run. Open
 * checks the file and its folders and creates an empty memory file; each Read then appends the
 * bytes it returns to that copy. SealedCopy freezes the copy and hands out its descriptor. The
 * order is fixed: at_end_ must be set by reading to the end before sealing, and sealed_ stops
 * further reads.
 */
#include "platform/posix/posix_program_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/env.h"

namespace quenlow::posix {
namespace {

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U  // Linux 6.3: executable even where vm.memfd_noexec says otherwise
#endif

Error OsError(int code) { return Err(OsErrorText(code)); }

// The effective user counts, not the real one, as it decides the process's file access.
bool TrustedOwner(uid_t owner) { return owner == 0 || owner == ::geteuid(); }

std::string ModeText(mode_t mode) {
  char text[8];
  // Keeps the permission, setuid, setgid and sticky bits: 0100775 prints as "0775".
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// A sticky folder (/tmp) may be writable by all: nobody can rename or
// remove an entry there that they do not own.
Status CheckOwnership(const std::string& path, const struct stat& st) {
  if (!TrustedOwner(st.st_uid)) {
    return Err(std::string(kUnsafeProgramPrefix) + path + " is owned by user " +
               std::to_string(st.st_uid) + ", not by root or the agent's user");
  }
  // Group write counts as much as world write: mode 0775 is refused, while a folder with 01777
  // passes through the sticky exception. A sticky bit on a regular file earns no exception.
  const bool others_write = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  const bool sticky_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if (others_write && !sticky_folder) {
    return Err(std::string(kUnsafeProgramPrefix) + path +
               " can be written by users other than its owner (mode " + ModeText(st.st_mode) + ")");
  }
  return Ok();
}

// The file as opened, then every folder up to the root of the path it
// resolves to, so that no untrusted user can change or replace any of them.
Status CheckFileAndFolders(const std::string& path, int fd) {
  struct stat opened;
  // Ownership is read from the descriptor, so it describes the file that was opened even if the
  // name now leads elsewhere.
  if (::fstat(fd, &opened) != 0) return OsError(errno);
  RETURN_IF_ERROR(CheckOwnership(path, opened));
  char* resolved_raw = ::realpath(path.c_str(), nullptr);
  if (resolved_raw == nullptr) return OsError(errno);
  std::string resolved(resolved_raw);
  ::free(resolved_raw);
  struct stat named;
  if (::stat(resolved.c_str(), &named) != 0) return OsError(errno);
  // Device and inode together identify a file. If they differ, the folders about to be checked
  // would not be those of the opened file.
  if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
    return Err(path + " was replaced while it was opened");
  }
  std::string folder = resolved;
  // Drops one component per round: "/opt/a/b" checks "/opt/a", "/opt" and "/", then stops at
  // length 1. A slash at index 0 is kept, so the root is checked too.
  while (folder.size() > 1) {
    const std::size_t slash = folder.rfind('/');
    folder.resize(slash == 0 ? 1 : slash);
    struct stat st;
    if (::lstat(folder.c_str(), &st) != 0) return OsError(errno);
    RETURN_IF_ERROR(CheckOwnership(folder, st));
  }
  return Ok();
}

Result<UniqueFd> MakeSealableCopy() {
  const char* name = "quenlow-program";
  int fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  // Kernels that do not know MFD_EXEC reject it with EINVAL, so the call is repeated without it.
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return Wrap("cannot create the program copy", OsErrorText(errno));
  return UniqueFd(fd);
}

Status WriteAll(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wrap("cannot copy the program", OsErrorText(errno));
    }
    // A write may take only part of the bytes; the loop goes on with the rest.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<PosixProgramFile>> PosixProgramFile::Open(const std::string& path) {
  // O_NONBLOCK: opening a FIFO planted under the name must not hang.
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return OsError(errno);
  UniqueFd file(raw);
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return OsError(errno);
  if (!S_ISREG(st.st_mode)) return Err("not a regular file");
  // Non-blocking mode was needed only for the open; once the file is known to be regular, the flag
  // is cleared and the others are kept.
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return OsError(errno);
  RETURN_IF_ERROR(CheckFileAndFolders(path, file.get()));
  ASSIGN_OR_RETURN(UniqueFd copy, MakeSealableCopy());
  return std::unique_ptr<PosixProgramFile>(
      new PosixProgramFile(path, std::move(file), std::move(copy)));
}

Result<std::uint64_t> PosixProgramFile::Size() {
  struct stat st;
  if (::fstat(file_.get(), &st) != 0) return OsError(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> PosixProgramFile::Read(std::span<std::uint8_t> buffer) {
  // A sealed copy accepts no more bytes, so reading on would return data that the copy lacks.
  if (sealed_) return Err("the program copy is already sealed");
  for (;;) {
    ssize_t n = ::read(file_.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError(errno);
    }
    const auto count = static_cast<std::size_t>(n);
    // The end is noted only when a read returns 0, so a caller that stops after the last byte must
    // read once more before SealedCopy.
    if (count == 0) at_end_ = true;
    // The bytes go into the copy before the count is returned, so a failed copy fails the whole
    // Read.
    RETURN_IF_ERROR(WriteAll(copy_.get(), buffer.first(count)));
    return count;
  }
}

Result<int> PosixProgramFile::SealedCopy() {
  if (!at_end_) return Err("the program file was not read to its end");
  if (!sealed_) {
    // F_SEAL_SEAL also fixes the set of seals, so a second attempt to add them would fail; sealed_
    // lets repeated calls skip this step.
    if (::fcntl(copy_.get(), F_ADD_SEALS,
                F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
      return Wrap("cannot seal the program copy", OsErrorText(errno));
    }
    sealed_ = true;
  }
  // The descriptor still belongs to this object: the caller must not close it, and must keep the
  // object alive while using it.
  return copy_.get();
}

}  // namespace quenlow::posix
