#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "platform/env.h"
#include "platform/protected_files.h"

namespace quenlow {
namespace {

constexpr mode_t kDirectoryMode = 0700;
constexpr mode_t kFileMode = 0600;

Error OsError(int code) { return Err(OsErrorText(code)); }

// The directory path without trailing "/" and "/." components: opened with
// one of them, the kernel would resolve a final link before O_NOFOLLOW is
// looked at. The root stays "/".
std::string WithoutTrailingSeparators(std::string path) {
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.pop_back();
    } else if (path.size() > 2 && path.ends_with("/.")) {
      path.resize(path.size() - 2);
    } else {
      return path;
    }
  }
}

// A name names one entry of the directory, never a path.
bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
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

class PosixProtectedDirectory final : public ProtectedDirectory {
 public:
  PosixProtectedDirectory(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixProtectedDirectory() override { ::close(fd_); }

  const std::string& path() const override { return path_; }

  Result<std::unique_ptr<ProtectedFile>> open_protected_file(std::string_view name,
                                                             ProtectedOpenMode mode) override {
    return Open(name, mode, /*missing_is_error=*/true);
  }

  Result<std::unique_ptr<ProtectedFile>> open_protected_file_if_present(
      std::string_view name) override {
    return Open(name, ProtectedOpenMode::kRead, /*missing_is_error=*/false);
  }

  Result<bool> EntryExists(std::string_view name) override {
    if (!IsPlainName(name)) return OsError(EINVAL);
    struct stat st;
    if (::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    return OsError(errno);
  }

  bool Exists(std::string_view name) override {
    if (!IsPlainName(name)) return false;
    struct stat st;
    return ::fstatat(fd_, std::string(name).c_str(), &st, 0) == 0;
  }

  Status Rename(std::string_view from, std::string_view to) override {
    if (!IsPlainName(from) || !IsPlainName(to)) return OsError(EINVAL);
    if (::renameat(fd_, std::string(from).c_str(), fd_, std::string(to).c_str()) != 0) {
      return OsError(errno);
    }
    return Ok();
  }

  Status Remove(std::string_view name) override {
    if (!IsPlainName(name)) return OsError(EINVAL);
    if (::unlinkat(fd_, std::string(name).c_str(), 0) != 0) return OsError(errno);
    return Ok();
  }

  Status Sync() override {
    if (::fsync(fd_) != 0) return OsError(errno);
    return Ok();
  }

 private:
  std::string PathOf(std::string_view name) const {
    return path_.ends_with('/') ? path_ + std::string(name) : path_ + "/" + std::string(name);
  }

  Result<std::unique_ptr<ProtectedFile>> Open(std::string_view name, ProtectedOpenMode mode,
                                              bool missing_is_error) {
    if (!IsPlainName(name)) return OsError(EINVAL);
    // O_NONBLOCK keeps a planted FIFO from blocking the open; it is cleared
    // once the file is known to be regular.
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    switch (mode) {
      case ProtectedOpenMode::kRead:
        flags |= O_RDONLY;
        break;
      case ProtectedOpenMode::kCreateNew:
        // O_EXCL also refuses a planted link, dangling or not.
        flags |= O_RDWR | O_CREAT | O_EXCL;
        break;
      case ProtectedOpenMode::kLock:
        flags |= O_RDWR | O_CREAT;
        break;
      case ProtectedOpenMode::kAppend:
        flags |= O_RDWR | O_CREAT | O_APPEND;
        break;
    }
    const std::string name_text(name);
    int fd;
    do {
      fd = ::openat(fd_, name_text.c_str(), flags, kFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      int code = errno;
      if (code == ELOOP && IsSymbolicLink(name_text)) {
        return Err(std::string(kNotSingleLinkFileMessage));
      }
      if (code == ENOENT && !missing_is_error) return std::unique_ptr<ProtectedFile>();
      return OsError(code);
    }
    auto file = std::make_unique<PosixProtectedFile>(fd);  // closes on every early return
    RETURN_IF_ERROR(CheckAndProtect(fd, name));
    return std::unique_ptr<ProtectedFile>(std::move(file));
  }

  bool IsSymbolicLink(const std::string& name) const {
    struct stat st;
    return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
  }

  // The type, link and owner checks come before anything changes the file.
  Status CheckAndProtect(int fd, std::string_view name) const {
    struct stat st;
    if (::fstat(fd, &st) != 0) return OsError(errno);
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
      return Err(std::string(kNotSingleLinkFileMessage));
    }
    if (st.st_uid != ::geteuid()) return Err(FileNotOwnedMessage(PathOf(name)));
    int status_flags = ::fcntl(fd, F_GETFL);
    if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags & ~O_NONBLOCK) != 0) {
      return OsError(errno);
    }
    if ((st.st_mode & 07777) != kFileMode && ::fchmod(fd, kFileMode) != 0) return OsError(errno);
    return Ok();
  }

  int fd_;
  std::string path_;
};

class PosixProtectedFiles final : public ProtectedFiles {
 public:
  Status CreateDirectories(const std::string& path) override {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path), error);
    if (error) return OsError(error.value());
    return Ok();
  }

  Result<std::unique_ptr<ProtectedDirectory>> ensure_state_directory(
      const std::string& path) override {
    const std::string normalised = WithoutTrailingSeparators(path);
    int fd;
    do {
      fd = ::open(normalised.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      int code = errno;
      if (code == ELOOP || code == ENOTDIR) {
        // A final link or a file is the refusal; a broken path above it
        // (a file used as a folder, a loop) is the system's error.
        struct stat st;
        if (::lstat(normalised.c_str(), &st) != 0) return OsError(errno);
        return Err(std::string(kNotLocalDirectoryMessage));
      }
      return OsError(code);
    }
    auto directory = std::make_unique<PosixProtectedDirectory>(fd, normalised);
    RETURN_IF_ERROR(CheckAndProtect(fd, normalised));
    return std::unique_ptr<ProtectedDirectory>(std::move(directory));
  }

 private:
  // The owner is checked before the mode changes: the effective user may be
  // privileged enough to change another user's directory.
  static Status CheckAndProtect(int fd, const std::string& path) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return OsError(errno);
    if (!S_ISDIR(st.st_mode)) return Err(std::string(kNotLocalDirectoryMessage));
    if (st.st_uid != ::geteuid()) return Err(DirectoryNotOwnedMessage(path));
    // Only change what differs.
    if ((st.st_mode & 07777) != kDirectoryMode && ::fchmod(fd, kDirectoryMode) != 0) {
      return OsError(errno);
    }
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
