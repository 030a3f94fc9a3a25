#pragma once

// The platform seam. Everything above src/platform/ reaches the operating
// system only through these interfaces, so that tests can substitute a fake
// clock, a file system that fails on demand or fake child processes, and so
// that the Windows and POSIX builds share all of their logic.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/result.h"
#include "base/unix_millis.h"

namespace quenlow {

// An open file that is read from the start. Error texts are the operating
// system's text (see OsErrorText) so that callers can add their own prefix.
class ReadableFile {
 public:
  virtual ~ReadableFile() = default;
  // Whether the metadata says regular file (not a directory, pipe, device
  // or socket, whose reads may block or never end).
  virtual Result<bool> IsRegularFile() = 0;
  // The size recorded in the file's metadata.
  virtual Result<std::uint64_t> Size() = 0;
  // Reads up to buffer.size() bytes; returns 0 at the end of the file.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
};

class Env {
 public:
  virtual ~Env() = default;

  // Opens an existing file for reading. The open itself never blocks (a
  // FIFO without a writer opens at once); look at IsRegularFile before
  // reading.
  virtual Result<std::unique_ptr<ReadableFile>> OpenForRead(const std::string& path) = 0;

  // The wall clock: 0 before the epoch, saturating at the largest value.
  virtual UnixMillis WallClockUnixMillis() = 0;

  // A clock that never goes back and does not follow changes of the wall
  // clock: for intervals such as "every 900 seconds".
  virtual std::chrono::steady_clock::time_point MonotonicNow() {
    return std::chrono::steady_clock::now();
  }
};

// The real operating system. Lives for the whole process.
Env& DefaultEnv();

// Process set-up that must happen before anything else runs (for example:
// a closed pipe or a file-size limit must become an error, not a signal).
void PrepareProcess();

// Keeps the secrets of this process out of core dumps and away from other
// processes of the same user: no core file is written, and the process is
// not dumpable (which also closes its memory to ptrace and /proc of other
// processes). Every command that holds a secret calls it at its start.
Status ProtectProcessMemory();

// The system's message text for an error code, then " (os error N)".
std::string OsErrorText(int code);

}  // namespace quenlow
