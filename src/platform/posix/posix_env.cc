/*
 * Implements file reading, the wall clock and process-wide setup on POSIX calls. DefaultEnv hands
 * out one shared PosixEnv, whose OpenForRead wraps a fresh descriptor in a PosixReadableFile.
 * Failed system calls come back as errors carrying the text OsErrorText builds from errno.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <limits>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "platform/env.h"

namespace quenlow {
namespace {

class PosixReadableFile final : public ReadableFile {
 public:
  // Takes ownership of `fd`, which the destructor closes.
  explicit PosixReadableFile(int fd) : fd_(fd) {}
  ~PosixReadableFile() override { ::close(fd_); }

  Result<bool> IsRegularFile() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Err(OsErrorText(errno));
    return S_ISREG(st.st_mode);
  }

  Result<std::uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Err(OsErrorText(errno));
    return static_cast<std::uint64_t>(st.st_size);
  }

  // A result of 0 for a non-empty buffer means the end of the file; fewer bytes than asked for is
  // not an error.
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      ssize_t n = ::read(fd_, buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Err(OsErrorText(errno));
    }
  }

 private:
  int fd_;
};

class PosixEnv final : public Env {
 public:
  Result<std::unique_ptr<ReadableFile>> OpenForRead(const std::string& path) override {
    int fd;
    do {
      // O_NONBLOCK: opening a FIFO must not wait for a writer. Reads of a
      // regular file ignore it.
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return Err(OsErrorText(errno));
    return std::unique_ptr<ReadableFile>(new PosixReadableFile(fd));
  }

  UnixMillis WallClockUnixMillis() override {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // A clock set before 1970 reads as 0.
    if (ts.tv_sec < 0) return 0;
    constexpr auto kMax = std::numeric_limits<UnixMillis>::max();
    // The bound stops a second short of kMax / 1000, so the product plus up to 999 ms cannot
    // overflow. For example, 5 s and 250000000 ns give 5250.
    if (ts.tv_sec > kMax / 1000 - 1) return kMax;
    return static_cast<UnixMillis>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
};

}  // namespace

Env& DefaultEnv() {
  static PosixEnv* env = new PosixEnv();  // never destroyed: used until exit
  return *env;
}

// With these signals ignored, a write to a closed pipe or past the file size limit fails with
// EPIPE or EFBIG instead of ending the process.
void PrepareProcess() {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
}

Status ProtectProcessMemory() {
  // Zeroing the hard limit as well keeps an unprivileged process from raising it again.
  const struct rlimit no_core = {0, 0};
  if (::setrlimit(RLIMIT_CORE, &no_core) != 0) return Err(OsErrorText(errno));
#if defined(__linux__)
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return Err(OsErrorText(errno));
#endif
  return Ok();
}

std::string OsErrorText(int code) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not be `buffer`.
  const char* message = ::strerror_r(code, buffer, sizeof(buffer));
  return std::string(message) + " (os error " + std::to_string(code) + ")";
}

}  // namespace quenlow
