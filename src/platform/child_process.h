#pragma once

// Child processes: how the agent starts an outside program (the approved
// query engine, the antivirus script host). Every start is locked down the
// same way:
// - an explicit argument vector, never a shell;
// - an environment passed as a full list: the agent's own, minus named
//   variables;
// - standard input and standard error on the null device, standard output on
//   a pipe to the agent, and no other handle or descriptor inherited;
// - the child leads a group of its own (a POSIX process group, a Windows job
//   object), so that Kill also ends whatever it started; on Linux Kill also
//   follows the child's descendants through /proc, so that one that moved
//   to another group or session is ended too;
// - the child does not outlive the agent: a Windows job closes with the
//   agent's last handle, a Linux child gets a parent-death signal.
//
// POSIX form: fork, then in the child only async-signal-safe calls: the
// standard descriptors are put in place, every other descriptor is closed,
// signal dispositions and the signal mask are reset to their defaults, and
// the program is executed (execve for a path, fexecve for an open program
// file). Every descriptor the agent opens is close-on-exec.
// Windows form: CreateProcessW with an explicit inherited-handle list,
// CREATE_NO_WINDOW, an explicit environment block and a job object.
//
// The launcher is injected (never reached through a global behind the
// caller's back) so that tests can substitute scripted children.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quenlow {

// The environment a child starts with: the agent's own, without the named
// variables (names compare as the system compares them: exactly on POSIX,
// ignoring case on Windows).
struct ChildEnvironment {
  std::vector<std::string> removed_names;
};

struct ChildCommand {
  // The arguments after the program itself, passed unchanged.
  std::vector<std::string> arguments;
  ChildEnvironment environment;
};

// How a child ended.
struct ChildExit {
  // The exit code; a POSIX child ended by a signal has the negated signal
  // number (-9 after SIGKILL).
  std::int64_t code = 0;
  bool succeeded() const { return code == 0; }
};

inline constexpr std::string_view kChildOutputCancelledMessage = "reading was cancelled";

// The agent's end of a child's standard output. Read and Cancel may be
// called from different threads.
class ChildOutput {
 public:
  virtual ~ChildOutput() = default;
  // Blocks until bytes arrive; 0 once the output has ended (the child and
  // everything that inherited its output closed it). Interrupted reads are
  // retried. After Cancel it fails with kChildOutputCancelledMessage.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
  // Wakes a Read blocked in another thread. Any thread, any number of times.
  virtual void Cancel() = 0;
};

// One started child. Dropping it while the child runs (or has ended but was
// not waited for) kills and waits for it, so no child is left behind.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // The standard output, once; nullptr when it was already taken.
  virtual std::unique_ptr<ChildOutput> TakeOutput() = 0;
  // Without blocking: nullopt while the child runs, how it ended once it
  // has. The child stays waitable (and its group killable) until Wait.
  virtual Result<std::optional<ChildExit>> PollExit() = 0;
  // Ends the child, its group and its descendants. A child that already
  // ended is no error.
  virtual Status Kill() = 0;
  // Blocks until the child has ended and releases it; later calls give the
  // same answer. After Kill the wait is bounded (a few seconds): a child
  // that cannot end even then is an error, and is left to be reaped later.
  virtual Result<ChildExit> Wait() = 0;
};

// A program file opened for reading so that it can be checked (size,
// digest) and then run. On Windows it is opened with read-only sharing, so
// that nobody can write, rename or delete the file while it is open, and the
// path read back from the open handle is started, so that a folder link
// swapped meanwhile cannot redirect the start. POSIX has no such sharing
// mode: every byte Read returns is also copied into a memory file, sealed
// once the file was read to its end, and StartOpened executes that copy, so
// that the bytes that run are exactly those that were checked, whatever a
// writer, a rename or a swapped link does to the file in the meantime.
class ProgramFile {
 public:
  virtual ~ProgramFile() = default;
  // The path it was opened by.
  virtual const std::string& path() const = 0;
  // The size recorded in the open file's metadata.
  virtual Result<std::uint64_t> Size() = 0;
  // Reads up to buffer.size() bytes; 0 at the end of the file.
  virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
};

// Error texts below are the operating system's text (OsErrorText) or a
// short description, so that callers can add their own prefix or map them
// to a reason code.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;

  // Whether `path` names a regular file, links followed. Missing files,
  // directories, dangling links and every failure of the query give false.
  virtual bool IsRegularFile(const std::string& path) = 0;

  // Opens a program file, links followed. Anything but a regular file is
  // refused, and so is one that a user other than the agent's own or the
  // system's administrators could change: on POSIX the file or a folder of
  // its resolved path owned by another user than root or the agent's, or
  // writable by group or others (a sticky folder excepted); on Windows a
  // file whose access list lets anyone else write it. Such a refusal's text
  // starts with kUnsafeProgramPrefix and names the path.
  virtual Result<std::unique_ptr<ProgramFile>> OpenProgram(const std::string& path) = 0;

  // Starts the program at `path`, which must be absolute (no search path).
  virtual Result<std::unique_ptr<ChildProcess>> Start(const std::string& path,
                                                      const ChildCommand& command) = 0;

  // Starts the program that `program` holds open (opened by this launcher).
  // `program` must stay open until the child has been waited for. On POSIX
  // it must have been read to its end (what runs is what was read); an
  // interpreted program ("#!" line) is run by its interpreter through
  // /dev/fd/N, which is why that one descriptor stays open in the child.
  virtual Result<std::unique_ptr<ChildProcess>> StartOpened(ProgramFile& program,
                                                            const ChildCommand& command) = 0;
};

inline constexpr std::string_view kUnsafeProgramPrefix = "unsafe program file: ";

// The operating system's launcher. Lives for the whole process; hand it to
// the code that needs it.
ProcessLauncher& DefaultProcessLauncher();

// Makes this process the one that inherits the orphaned descendants of the
// children it starts (Linux's child subreaper), so that a descendant that
// left the child's group and outlived its parent is still ended: when its
// child is killed, and once no started child runs any more. Only for a
// process whose every child comes from this launcher, as the agent's: any
// other child would be taken for such an orphan. Elsewhere it does nothing
// (a Windows job already holds every descendant).
Status AdoptOrphanedDescendants();

// Whether `path` is absolute for this system: on POSIX it starts with "/";
// on Windows a drive or network-share prefix followed by a root directory.
bool IsAbsolutePath(std::string_view path);

}  // namespace quenlow
