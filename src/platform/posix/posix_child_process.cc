#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/posix/posix_program_file.h"
#include "platform/posix/process_tree.h"
#include "platform/posix/unique_fd.h"

extern char** environ;

namespace quenlow {
namespace {

Error OsError(int code) { return Err(OsErrorText(code)); }

using posix::PosixProgramFile;
using posix::UniqueFd;

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Both ends close-on-exec: a pipe of ours never leaks into another child.
Result<Pipe> MakePipe(int extra_flags = 0) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | extra_flags) != 0) return OsError(errno);
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

ChildExit ExitFromWaitStatus(int status) {
  if (WIFSIGNALED(status)) return ChildExit{-static_cast<std::int64_t>(WTERMSIG(status))};
  return ChildExit{WEXITSTATUS(status)};
}

class PosixChildOutput final : public ChildOutput {
 public:
  PosixChildOutput(UniqueFd pipe, Pipe cancel)
      : pipe_(std::move(pipe)), cancel_(std::move(cancel)) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    for (;;) {
      if (cancelled_.load()) return Err(std::string(kChildOutputCancelledMessage));
      // Waiting on the cancel pipe too lets another thread wake this one
      // even when a descendant of the child keeps the output open.
      struct pollfd fds[2] = {{pipe_.get(), POLLIN, 0}, {cancel_.read_end.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return OsError(errno);
      }
      if (fds[1].revents != 0) return Err(std::string(kChildOutputCancelledMessage));
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(pipe_.get(), buffer.data(), buffer.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR && errno != EAGAIN) return OsError(errno);
    }
  }

  void Cancel() override {
    cancelled_.store(true);
    // The byte is never drained, so the cancel pipe stays readable. A full
    // pipe (EAGAIN) means an earlier Cancel already wrote one.
    const std::uint8_t byte = 1;
    ssize_t ignored = ::write(cancel_.write_end.get(), &byte, 1);
    (void)ignored;
  }

 private:
  UniqueFd pipe_;
  Pipe cancel_;  // non-blocking
  std::atomic<bool> cancelled_{false};
};

// How long Wait gives a killed child to end. SIGKILL takes effect at once
// unless the child is stuck in an uninterruptible wait in the kernel, and
// that must not hold the agent for ever.
constexpr auto kKilledChildWaitLimit = std::chrono::seconds(5);

// The children started here and not yet reaped. The lock is held from before
// a fork until the new child is listed, so that a sweep for adopted orphans
// never mistakes a fresh child for one.
std::mutex& LiveChildrenMutex() {
  static std::mutex* mutex = new std::mutex();  // used until exit
  return *mutex;
}
std::set<pid_t>& LiveChildren() {
  static std::set<pid_t>* children = new std::set<pid_t>();  // used until exit
  return *children;
}
std::atomic<bool> adopting_orphans{false};

void Unlist(pid_t pid) {
  std::lock_guard lock(LiveChildrenMutex());
  LiveChildren().erase(pid);
}

// Reaps `pid` if it ends within `limit`; false (still unreaped) otherwise.
bool ReapWithin(pid_t pid, std::chrono::milliseconds limit, int& status) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    pid_t reaped = ::waitpid(pid, &status, WNOHANG);
    if (reaped == pid) return true;
    if (reaped < 0 && errno != EINTR) return errno == ECHILD;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

// Stops the process, so that it starts nothing new while its tree is read,
// kills everything below it, whichever group or session each member moved
// to, then kills the process itself. 0, or the errno of that last kill.
int KillTree(pid_t pid) {
  ::kill(pid, SIGSTOP);
  posix::KillDescendants(pid);
  return ::kill(pid, SIGKILL) == 0 ? 0 : errno;
}

// With the child subreaper set, descendants whose parent ended become our
// children. None of them is ours to keep: each is killed with what it
// started and reaped. Killing one can orphan its own children, which land
// here in turn, so the sweep repeats while it finds any.
void EndAdoptedOrphans() {
  if (!adopting_orphans.load()) return;
  std::lock_guard lock(LiveChildrenMutex());
  // Orphans of a child that still runs may be doing its work.
  if (!LiveChildren().empty()) return;
  for (int round = 0; round < 8; ++round) {
    bool found = false;
    for (const posix::OwnChild& child : posix::OwnChildren()) {
      if (LiveChildren().count(child.pid) != 0) continue;
      found = true;
      if (!child.zombie) (void)KillTree(child.pid);
      int status = 0;
      (void)ReapWithin(child.pid, std::chrono::milliseconds(500), status);
    }
    if (!found) return;
  }
}

class PosixChildProcess final : public ChildProcess {
 public:
  PosixChildProcess(pid_t pid, std::unique_ptr<ChildOutput> output)
      : pid_(pid), output_(std::move(output)) {}

  ~PosixChildProcess() override {
    if (!reaped_) {
      (void)Kill();
      // A child that did not even end then is left to the adopted-orphan
      // sweep, which reaps it once it has ended.
      if (!Wait().has_value()) Unlist(pid_);
    }
  }

  std::unique_ptr<ChildOutput> TakeOutput() override { return std::move(output_); }

  Result<std::optional<ChildExit>> PollExit() override {
    if (reaped_) return std::optional<ChildExit>(exit_);
    // WNOWAIT leaves the child a zombie: its pid, and with it the process
    // group Kill signals, cannot be reused until Wait reaps it.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) return OsError(errno);
    }
    if (info.si_pid == 0) return std::optional<ChildExit>();
    if (info.si_code == CLD_EXITED) return std::optional<ChildExit>(ChildExit{info.si_status});
    return std::optional<ChildExit>(ChildExit{-static_cast<std::int64_t>(info.si_status)});
  }

  Status Kill() override {
    if (reaped_) return Ok();
    killed_ = true;
    // The child may have left its group too; unreaped, its pid cannot have
    // been taken by another process. Then what is left of its group.
    if (int error = KillTree(pid_); error != 0 && error != ESRCH) return OsError(error);
    (void)::kill(-pid_, SIGKILL);
    return Ok();
  }

  Result<ChildExit> Wait() override {
    if (reaped_) return exit_;
    int status = 0;
    if (killed_) {
      if (!ReapWithin(pid_, kKilledChildWaitLimit, status)) {
        return Err("the child did not end after it was killed");
      }
    } else {
      while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR) return OsError(errno);
      }
    }
    reaped_ = true;
    exit_ = ExitFromWaitStatus(status);
    Unlist(pid_);
    EndAdoptedOrphans();
    return exit_;
  }

 private:
  pid_t pid_;
  std::unique_ptr<ChildOutput> output_;
  bool killed_ = false;
  bool reaped_ = false;
  ChildExit exit_;
};

// Everything the child needs, prepared before fork: after fork only
// async-signal-safe calls are allowed (another thread may have held the
// allocator's lock).
struct ExecPlan {
  // An open program (fexecve) or a path (execve).
  int program_fd = -1;
  // An interpreted program: its interpreter opens /dev/fd/N, so N must stay
  // open across the exec.
  bool keep_program_fd = false;
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int null_fd = -1;
  int output_fd = -1;
  int report_fd = -1;
  // The agent, which the child must not outlive.
  pid_t parent = -1;
};

// Copies of the descriptors to hand on are lifted above the slots they go
// to, so that putting one in place cannot close another.
constexpr int kLiftFloor = 10;

[[noreturn]] void ReportAndExit(int report_fd) {
  int code = errno;
  // Four bytes to a pipe are written at once or not at all.
  ssize_t ignored = ::write(report_fd, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

void CloseFrom(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  // Kernels before 5.9: close every possible descriptor one by one.
  struct rlimit limit;
  rlim_t end = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    end = limit.rlim_cur;
  }
  for (rlim_t fd = static_cast<rlim_t>(first); fd < end; ++fd) ::close(static_cast<int>(fd));
}

// Handlers of the agent and signals it ignores (SIGPIPE, SIGXFSZ) must not
// carry over: the program starts with default dispositions and no blocked
// signal.
void ResetSignals() {
  struct sigaction default_action;
  std::memset(&default_action, 0, sizeof default_action);
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction current;
    if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_DFL) {
      ::sigaction(sig, &default_action, nullptr);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

[[noreturn]] void RunChild(const ExecPlan& plan) {
  int report = ::fcntl(plan.report_fd, F_DUPFD_CLOEXEC, kLiftFloor);
  if (report < 0) ReportAndExit(plan.report_fd);
  int null_fd = ::fcntl(plan.null_fd, F_DUPFD_CLOEXEC, kLiftFloor);
  int output = ::fcntl(plan.output_fd, F_DUPFD_CLOEXEC, kLiftFloor);
  if (null_fd < 0 || output < 0) ReportAndExit(report);
  int program = -1;
  if (plan.program_fd >= 0) {
    program = ::fcntl(plan.program_fd, F_DUPFD_CLOEXEC, kLiftFloor);
    if (program < 0) ReportAndExit(report);
  }

  // dup2 clears close-on-exec on the slot it fills.
  if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
      ::dup2(null_fd, STDERR_FILENO) < 0) {
    ReportAndExit(report);
  }
  int next_slot = STDERR_FILENO + 1;
  int program_slot = -1;
  if (program >= 0) {
    program_slot = next_slot++;
    if (::dup2(program, program_slot) < 0) ReportAndExit(report);
    if (!plan.keep_program_fd && ::fcntl(program_slot, F_SETFD, FD_CLOEXEC) < 0) {
      ReportAndExit(report);
    }
  }
  const int report_slot = next_slot++;
  if (::dup2(report, report_slot) < 0 || ::fcntl(report_slot, F_SETFD, FD_CLOEXEC) < 0) {
    ReportAndExit(report);
  }
  CloseFrom(next_slot);

  if (::setpgid(0, 0) != 0) ReportAndExit(report_slot);
#if defined(__linux__)
  // Killed when the agent ends, even by SIGKILL. The signal follows the
  // thread that forked, which in the agent is the one that runs the cycle
  // for the whole life of the process. An agent that died before this line
  // is caught by the parent check.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ReportAndExit(report_slot);
  if (::getppid() != plan.parent) ::_exit(127);
#endif
  ResetSignals();
  if (program_slot >= 0) {
    ::fexecve(program_slot, plan.argv, plan.envp);
  } else {
    ::execve(plan.path, plan.argv, plan.envp);
  }
  ReportAndExit(report_slot);
}

// NUL-terminated pointers into `texts`, ending with nullptr.
std::vector<char*> PointerArray(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

std::vector<std::string> ChildEnvironmentEntries(const ChildEnvironment& environment) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    bool removed = false;
    for (const auto& removed_name : environment.removed_names) {
      if (name == removed_name) removed = true;
    }
    if (!removed) entries.emplace_back(text);
  }
  return entries;
}

bool StartsWithInterpreterLine(int fd) {
  char head[2];
  ssize_t n;
  do {
    n = ::pread(fd, head, sizeof head, 0);
  } while (n < 0 && errno == EINTR);
  return n == 2 && head[0] == '#' && head[1] == '!';
}

void ReapAfterFailedStart(pid_t pid, bool may_be_running) {
  if (may_be_running) ::kill(pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  Unlist(pid);
}

Result<std::unique_ptr<ChildProcess>> Launch(ExecPlan plan, const std::string& argv0,
                                             const ChildCommand& command) {
  std::vector<std::string> arguments;
  arguments.reserve(command.arguments.size() + 1);
  arguments.push_back(argv0);
  arguments.insert(arguments.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv = PointerArray(arguments);
  std::vector<std::string> environment = ChildEnvironmentEntries(command.environment);
  std::vector<char*> envp = PointerArray(environment);

  UniqueFd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd.get() < 0) return Wrap("cannot open the null device", OsErrorText(errno));
  ASSIGN_OR_RETURN_WRAP(Pipe output, MakePipe(), "cannot create the output pipe");
  ASSIGN_OR_RETURN_WRAP(Pipe report, MakePipe(), "cannot create the start pipe");
  ASSIGN_OR_RETURN_WRAP(Pipe cancel, MakePipe(O_NONBLOCK), "cannot create the cancel pipe");

  plan.argv = argv.data();
  plan.envp = envp.data();
  plan.null_fd = null_fd.get();
  plan.output_fd = output.write_end.get();
  plan.report_fd = report.write_end.get();
  plan.parent = ::getpid();

  // No handler of ours may run in the child before its dispositions are
  // reset; the child unblocks signals just before the exec.
  sigset_t all_signals;
  sigset_t previous;
  sigfillset(&all_signals);
  ::pthread_sigmask(SIG_SETMASK, &all_signals, &previous);
  std::unique_lock listing(LiveChildrenMutex());
  pid_t pid = ::fork();
  if (pid == 0) RunChild(plan);
  int fork_error = errno;
  if (pid > 0) LiveChildren().insert(pid);
  listing.unlock();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return Wrap("cannot create the process", OsErrorText(fork_error));

  output.write_end.reset();
  report.write_end.reset();
  // The start pipe closes at a successful exec; otherwise it brings errno.
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report.read_end.get(), &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  if (n == sizeof child_error) {
    ReapAfterFailedStart(pid, false);
    return Err(OsErrorText(child_error));
  }
  if (n != 0) {
    ReapAfterFailedStart(pid, true);
    return Err("the child did not report its start");
  }
  auto child_output =
      std::make_unique<PosixChildOutput>(std::move(output.read_end), std::move(cancel));
  return std::unique_ptr<ChildProcess>(new PosixChildProcess(pid, std::move(child_output)));
}

class PosixProcessLauncher final : public ProcessLauncher {
 public:
  bool IsRegularFile(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  Result<std::unique_ptr<ProgramFile>> OpenProgram(const std::string& path) override {
    ASSIGN_OR_RETURN(std::unique_ptr<PosixProgramFile> opened, PosixProgramFile::Open(path));
    return std::unique_ptr<ProgramFile>(std::move(opened));
  }

  Result<std::unique_ptr<ChildProcess>> Start(const std::string& path,
                                              const ChildCommand& command) override {
    if (!IsAbsolutePath(path)) return Err("the program path is not absolute");
    ExecPlan plan;
    plan.path = path.c_str();
    return Launch(plan, path, command);
  }

  Result<std::unique_ptr<ChildProcess>> StartOpened(ProgramFile& program,
                                                    const ChildCommand& command) override {
    auto* opened = dynamic_cast<PosixProgramFile*>(&program);
    if (opened == nullptr) return Err("the program file was not opened by this launcher");
    // What runs is the sealed copy of the bytes that were read (and so
    // checked), never the file itself.
    ASSIGN_OR_RETURN(int copy, opened->SealedCopy());
    ExecPlan plan;
    plan.program_fd = copy;
    plan.keep_program_fd = StartsWithInterpreterLine(copy);
    return Launch(plan, opened->path(), command);
  }
};

}  // namespace

ProcessLauncher& DefaultProcessLauncher() {
  static PosixProcessLauncher* launcher = new PosixProcessLauncher();  // used until exit
  return *launcher;
}

bool IsAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

Status AdoptOrphanedDescendants() {
#if defined(__linux__)
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return Err(OsErrorText(errno));
  adopting_orphans.store(true);
#endif
  return Ok();
}

}  // namespace quenlow
