#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/env.h"
#include "platform/protected_files.h"

namespace quenlow {
namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;

Error OsError(int code) { return Err(OsErrorText(code)); }

int OpenRetrying(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool IsSymbolicLink(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

class PosixProtectedFile final : public ProtectedFile {
 public:
  explicit PosixProtectedFile(int fd) : fd_(fd) {}
  ~PosixProtectedFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<std::uint64_t> Size() override {
    if (fd_ < 0) return OsError(EBADF);
    struct stat st;
    if (::fstat(fd_, &st) != 0) return OsError(errno);
    return static_cast<std::uint64_t>(st.st_size);
  }

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    if (fd_ < 0) return OsError(EBADF);
    for (;;) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return OsError(errno);
    }
  }

  Status Write(std::span<const std::uint8_t> bytes) override {
    if (fd_ < 0) return OsError(EBADF);
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return OsError(errno);
      }
      // A regular file only writes nothing when the device is full.
      if (n == 0) return OsError(ENOSPC);
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return Ok();
  }

  Status Sync() override {
    if (fd_ < 0) return OsError(EBADF);
    // No retry on EINTR: after a failed fsync the kernel may already have
    // dropped the dirty pages, so a second fsync could report success for
    // data that never reached the disk.
    if (::fsync(fd_) != 0) return OsError(errno);
    return Ok();
  }

  Status Lock(LockWait wait) override {
    if (fd_ < 0) return OsError(EBADF);
    int operation = LOCK_EX | (wait == LockWait::kFailImmediately ? LOCK_NB : 0);
    for (;;) {
      if (::flock(fd_, operation) == 0) return Ok();
      if (errno != EINTR) return OsError(errno);
    }
  }

  Status Close() override {
    if (fd_ < 0) return OsError(EBADF);
    int fd = fd_;
    fd_ = -1;
    // Linux releases the descriptor even when close fails; never retry.
    if (::close(fd) != 0) return OsError(errno);
    return Ok();
  }

 private:
  int fd_;
};

class PosixProtectedFiles final : public ProtectedFiles {
 public:
  Status ensure_state_directory(const std::string& directory) override {
    struct stat st;
    if (::lstat(directory.c_str(), &st) != 0) return OsError(errno);
    if (!S_ISDIR(st.st_mode)) return Err(std::string(kNotLocalDirectoryMessage));
    // Re-check through a descriptor so that a swap for a link after the
    // lstat cannot redirect the permission change.
    int fd = OpenRetrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
      int code = errno;
      if (code == ELOOP || code == ENOTDIR) return Err(std::string(kNotLocalDirectoryMessage));
      return OsError(code);
    }
    Status status = ProtectOpenDirectory(fd);
    ::close(fd);
    return status;
  }

  Result<std::unique_ptr<ProtectedFile>> open_protected_file(const std::string& path,
                                                             ProtectedOpenMode mode) override {
    return Open(path, mode, /*missing_is_error=*/true);
  }

  Result<std::unique_ptr<ProtectedFile>> open_protected_file_if_present(
      const std::string& path) override {
    return Open(path, ProtectedOpenMode::kRead, /*missing_is_error=*/false);
  }

  Result<bool> EntryExists(const std::string& path) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return OsError(errno);
  }

  bool Exists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }

  Status Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return OsError(errno);
    return Ok();
  }

  Status Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return OsError(errno);
    return Ok();
  }

  Status SyncDirectory(const std::string& directory) override {
    int fd = OpenRetrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return OsError(errno);
    int result = ::fsync(fd);
    int code = errno;
    ::close(fd);
    if (result != 0) return OsError(code);
    return Ok();
  }

 private:
  Result<std::unique_ptr<ProtectedFile>> Open(const std::string& path, ProtectedOpenMode mode,
                                              bool missing_is_error) {
    // O_NONBLOCK keeps a planted FIFO from blocking the open; it is cleared
    // once the file is known to be regular.
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    switch (mode) {
      case ProtectedOpenMode::kRead:
        flags |= O_RDONLY;
        break;
      case ProtectedOpenMode::kReplace:
      case ProtectedOpenMode::kLock:
        flags |= O_RDWR | O_CREAT;
        break;
      case ProtectedOpenMode::kAppend:
        flags |= O_RDWR | O_CREAT | O_APPEND;
        break;
    }
    int fd = OpenRetrying(path.c_str(), flags, kFileMode);
    if (fd < 0) {
      int code = errno;
      if (code == ELOOP && IsSymbolicLink(path)) return Err(std::string(kNotSingleLinkFileMessage));
      if (code == ENOENT && !missing_is_error) return std::unique_ptr<ProtectedFile>();
      return OsError(code);
    }
    auto file = std::make_unique<PosixProtectedFile>(fd);  // closes on every early return
    RETURN_IF_ERROR(CheckAndProtect(fd));
    if (mode == ProtectedOpenMode::kReplace && ::ftruncate(fd, 0) != 0) return OsError(errno);
    return std::unique_ptr<ProtectedFile>(std::move(file));
  }

  static Status ProtectOpenDirectory(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return OsError(errno);
    if (!S_ISDIR(st.st_mode)) return Err(std::string(kNotLocalDirectoryMessage));
    // Only change what differs, so a reader that may not change the mode
    // (another administrator) is not refused for nothing.
    if ((st.st_mode & 07777) != kDirectoryMode && ::fchmod(fd, kDirectoryMode) != 0) {
      return OsError(errno);
    }
    return Ok();
  }

  // The type and link checks come before anything changes the file.
  static Status CheckAndProtect(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return OsError(errno);
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
      return Err(std::string(kNotSingleLinkFileMessage));
    }
    int status_flags = ::fcntl(fd, F_GETFL);
    if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
      return OsError(errno);
    }
    if ((st.st_mode & 07777) != kFileMode && ::fchmod(fd, kFileMode) != 0) return OsError(errno);
    return Ok();
  }
};

}  // namespace

ProtectedFiles& DefaultProtectedFiles() {
  static PosixProtectedFiles* files =
      new PosixProtectedFiles();  // never destroyed: used until exit
  return *files;
}

}  // namespace quenlow
