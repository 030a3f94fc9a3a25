// Child processes on Windows. Each child is created suspended inside a job
// object of its own (so that Kill, and closing the job, also end whatever it
// started), with an explicit command line and environment block, standard
// input and error on NUL, standard output on a pipe, no window, and only
// those two handles inherited.

#include <windows.h>

#include <atomic>
#include <utility>
#include <vector>

#include "platform/child_process.h"
#include "platform/windows/child_command_line.h"
#include "platform/windows/handle.h"
#include "platform/windows/path_text.h"
#include "platform/windows/security.h"
#include "platform/windows/wide_text.h"

namespace quenlow {
namespace {

using windows::Handle;
using windows::LastOsError;
using windows::OsError;

// The exit code a child ended by Kill reports.
constexpr UINT kKilledExitCode = 1;
// How long Wait gives a killed child to end.
constexpr DWORD kKilledChildWaitMillis = 5000;

// The agent's end of a child's standard output: an overlapped pipe, so that
// a read can wait for the cancel event as well and is woken whatever the
// writers do.
class WindowsChildOutput final : public ChildOutput {
 public:
  WindowsChildOutput(Handle pipe, Handle read_event, Handle cancel_event)
      : pipe_(std::move(pipe)),
        read_event_(std::move(read_event)),
        cancel_event_(std::move(cancel_event)) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    if (cancelled_.load()) return Err(std::string(kChildOutputCancelledMessage));
    const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
    OVERLAPPED overlapped{};
    overlapped.hEvent = read_event_.get();
    if (!::ReadFile(pipe_.get(), buffer.data(), wanted, nullptr, &overlapped)) {
      const DWORD code = ::GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) return std::size_t{0};
      if (code != ERROR_IO_PENDING) return OsError(code);
      const HANDLE events[2] = {read_event_.get(), cancel_event_.get()};
      const DWORD woken = ::WaitForMultipleObjects(2, events, FALSE, INFINITE);
      if (woken != WAIT_OBJECT_0) {
        // Cancelled (or the wait failed): the read must be over before its
        // OVERLAPPED leaves this frame.
        ::CancelIoEx(pipe_.get(), &overlapped);
        DWORD ignored = 0;
        ::GetOverlappedResult(pipe_.get(), &overlapped, &ignored, TRUE);
        if (woken == WAIT_OBJECT_0 + 1) return Err(std::string(kChildOutputCancelledMessage));
        return LastOsError();
      }
    }
    DWORD read = 0;
    if (!::GetOverlappedResult(pipe_.get(), &overlapped, &read, TRUE)) {
      const DWORD code = ::GetLastError();
      // Every writer closed its end: the output has ended.
      if (code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED) return std::size_t{0};
      if (code == ERROR_OPERATION_ABORTED && cancelled_.load()) {
        return Err(std::string(kChildOutputCancelledMessage));
      }
      return OsError(code);
    }
    return static_cast<std::size_t>(read);
  }

  void Cancel() override {
    cancelled_.store(true);
    // Manual reset: it stays set, so later reads see it too.
    ::SetEvent(cancel_event_.get());
  }

 private:
  Handle pipe_;
  Handle read_event_;    // manual reset, one read at a time
  Handle cancel_event_;  // manual reset
  std::atomic<bool> cancelled_{false};
};

class WindowsChildProcess final : public ChildProcess {
 public:
  WindowsChildProcess(Handle process, Handle job, std::unique_ptr<ChildOutput> output)
      : process_(std::move(process)), job_(std::move(job)), output_(std::move(output)) {}

  // Closing the job (KILL_ON_JOB_CLOSE) then ends whatever the child left
  // running.
  ~WindowsChildProcess() override {
    if (!waited_) {
      (void)Kill();
      (void)Wait();
    }
  }

  std::unique_ptr<ChildOutput> TakeOutput() override { return std::move(output_); }

  Result<std::optional<ChildExit>> PollExit() override {
    if (waited_) return std::optional<ChildExit>(exit_);
    const DWORD state = ::WaitForSingleObject(process_.get(), 0);
    if (state == WAIT_TIMEOUT) return std::optional<ChildExit>();
    if (state != WAIT_OBJECT_0) return LastOsError();
    ASSIGN_OR_RETURN(ChildExit exit, ExitCode());
    return std::optional<ChildExit>(exit);
  }

  Status Kill() override {
    if (waited_) return Ok();
    killed_ = true;
    // Ends every process in the job, the child's descendants included; a
    // job whose processes all ended is no error.
    if (!::TerminateJobObject(job_.get(), kKilledExitCode)) return LastOsError();
    return Ok();
  }

  Result<ChildExit> Wait() override {
    if (waited_) return exit_;
    // A terminated process ends at once unless a driver holds it; that
    // must not hold the agent for ever.
    const DWORD limit = killed_ ? kKilledChildWaitMillis : INFINITE;
    const DWORD state = ::WaitForSingleObject(process_.get(), limit);
    if (state == WAIT_TIMEOUT) return Err("the child did not end after it was killed");
    if (state != WAIT_OBJECT_0) return LastOsError();
    ASSIGN_OR_RETURN(exit_, ExitCode());
    waited_ = true;
    return exit_;
  }

 private:
  Result<ChildExit> ExitCode() {
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_.get(), &code)) return LastOsError();
    return ChildExit{static_cast<std::int64_t>(code)};
  }

  Handle process_;
  Handle job_;
  std::unique_ptr<ChildOutput> output_;
  bool killed_ = false;
  bool waited_ = false;
  ChildExit exit_;
};

// Opened for reading with read-only sharing: while it is open nobody can
// write, rename or delete the file.
class WindowsProgramFile final : public ProgramFile {
 public:
  WindowsProgramFile(std::string path, Handle file)
      : path_(std::move(path)), file_(std::move(file)) {}

  const std::string& path() const override { return path_; }

  Result<std::uint64_t> Size() override {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file_.get(), &size)) return LastOsError();
    return static_cast<std::uint64_t>(size.QuadPart);
  }

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    return windows::ReadSome(file_.get(), buffer);
  }

  // The path of the open file itself, read back from the handle: every
  // link, junction and mount point on the way is resolved
  // (FILE_NAME_NORMALIZED, with its drive letter or share), so it no longer
  // depends on what a folder link of the opened path points to now.
  Result<std::string> FinalPath() const {
    // The longest path the system takes, in UTF-16 units.
    constexpr std::size_t kLongestPath = 32767;
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
      const DWORD length =
          ::GetFinalPathNameByHandleW(file_.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      if (length == 0 && ::GetLastError() != ERROR_MORE_DATA) return LastOsError();
      if (length != 0 && length < buffer.size()) {
        buffer.resize(length);
        return windows::Utf8FromWide(windows::ProgramPathFromFinalPath(buffer));
      }
      // Too small: the length asked for counts the terminating NUL (Wine
      // fails with ERROR_MORE_DATA instead).
      if (buffer.size() > kLongestPath) return OsError(ERROR_MORE_DATA);
      buffer.assign(std::max<std::size_t>(length, 2 * buffer.size()), L'\0');
    }
  }

 private:
  std::string path_;
  Handle file_;
};

struct OutputPipe {
  Handle read_end;   // overlapped, the agent's
  Handle write_end;  // inheritable, the child's
};

// A named pipe, because anonymous pipes cannot be read overlapped. The name
// is unique to this process and call; a single instance that must be new,
// connected to at once, leaves no room for another client.
Result<OutputPipe> MakeOutputPipe() {
  static std::atomic<unsigned long> counter{0};
  const std::wstring name =
      L"\\\\.\\pipe\\quenlow-child-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
      std::to_wstring(counter.fetch_add(1)) + L"-" + std::to_wstring(::GetTickCount64());
  // Only LocalSystem, administrators and the agent's own user may open it:
  // nobody else can take the single instance or write into the output.
  ASSIGN_OR_RETURN(windows::SecurityDescriptor descriptor,
                   windows::SecurityDescriptor::FromSddl(windows::kFileSddl));
  SECURITY_ATTRIBUTES restricted{sizeof(SECURITY_ATTRIBUTES), descriptor.get(), FALSE};
  Handle read_end(::CreateNamedPipeW(
      name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0, 65536, 0,
      &restricted));
  if (!read_end.valid()) return LastOsError();
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle write_end(::CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!write_end.valid()) return LastOsError();
  return OutputPipe{std::move(read_end), std::move(write_end)};
}

Result<Handle> MakeKillingJob() {
  Handle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return LastOsError();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // Closing the job's last handle (the agent dropping the child, or the
  // agent itself ending) ends every process in it; a crash in the child
  // ends it at once instead of waiting on an error dialog.
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    return LastOsError();
  }
  return job;
}

// The attribute list of a child's start: the only handles it inherits, and
// the job it is created in. A process created inside its job cannot outlive
// the agent even when the agent dies during the start; Windows before 10
// does not know the job attribute (ERROR_NOT_SUPPORTED), and there the child
// is put in the job while it is still suspended.
class ChildAttributes {
 public:
  ChildAttributes() = default;
  ChildAttributes(const ChildAttributes&) = delete;
  ChildAttributes& operator=(const ChildAttributes&) = delete;
  ~ChildAttributes() {
    if (initialized_) ::DeleteProcThreadAttributeList(list());
  }

  Status Init(HANDLE first, HANDLE second, HANDLE job) {
    handles_[0] = first;
    handles_[1] = second;
    jobs_[0] = job;
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 2, 0, &size);
    storage_.resize(size);
    if (!::InitializeProcThreadAttributeList(list(), 2, 0, &size)) return LastOsError();
    initialized_ = true;
    if (!::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_,
                                     sizeof handles_, nullptr, nullptr)) {
      return LastOsError();
    }
    if (::UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, jobs_, sizeof jobs_,
                                    nullptr, nullptr)) {
      created_in_job_ = true;
    } else if (::GetLastError() != ERROR_NOT_SUPPORTED) {
      return LastOsError();
    }
    return Ok();
  }

  LPPROC_THREAD_ATTRIBUTE_LIST list() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }
  bool created_in_job() const { return created_in_job_; }

 private:
  std::vector<unsigned char> storage_;
  HANDLE handles_[2] = {};  // both must outlive the list
  HANDLE jobs_[1] = {};
  bool initialized_ = false;
  bool created_in_job_ = false;
};

void EndSuspendedChild(const PROCESS_INFORMATION& info) {
  ::TerminateProcess(info.hProcess, kKilledExitCode);
  ::WaitForSingleObject(info.hProcess, INFINITE);
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
}

Result<std::unique_ptr<ChildProcess>> Launch(const std::string& path, const ChildCommand& command) {
  if (!IsAbsolutePath(path)) return Err("the program path is not absolute");
  ASSIGN_OR_RETURN(std::wstring wide_path, windows::WidePath(path));
  ASSIGN_OR_RETURN(std::wstring command_line, windows::BuildCommandLine(path, command.arguments));
  ASSIGN_OR_RETURN(std::wstring environment,
                   windows::BuildEnvironmentBlock(windows::CurrentEnvironmentEntries(),
                                                  command.environment.removed_names));

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  Handle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                   0, nullptr));
  if (!null_device.valid()) return Wrap("cannot open the null device", LastOsError());
  Result<OutputPipe> pipe = MakeOutputPipe();
  if (!pipe.has_value()) return Wrap("cannot create the output pipe", pipe.error_value());
  Handle read_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  Handle cancel_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!read_event.valid() || !cancel_event.valid()) {
    return Wrap("cannot create the output events", LastOsError());
  }
  Result<Handle> job = MakeKillingJob();
  if (!job.has_value()) return Wrap("cannot create the job object", job.error_value());

  ChildAttributes attributes;
  if (Status status = attributes.Init(null_device.get(), pipe->write_end.get(), job->get());
      !status.has_value()) {
    return Wrap("cannot set the start attributes", status.error_value());
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = null_device.get();
  startup.StartupInfo.hStdOutput = pipe->write_end.get();
  startup.StartupInfo.hStdError = null_device.get();
  startup.lpAttributeList = attributes.list();

  // Suspended until it is in the job (and it is resumed): nothing it starts
  // can escape.
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(wide_path.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                            EXTENDED_STARTUPINFO_PRESENT,
                        environment.data(), nullptr, &startup.StartupInfo, &info)) {
    return LastOsError();
  }
  if (!attributes.created_in_job() && !::AssignProcessToJobObject(job->get(), info.hProcess)) {
    Error error = Wrap("cannot put the process in its job", LastOsError());
    EndSuspendedChild(info);
    return error;
  }
  if (::ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
    Error error = Wrap("cannot resume the process", LastOsError());
    EndSuspendedChild(info);
    return error;
  }
  ::CloseHandle(info.hThread);
  // The child holds its own copies now; the output ends when they close.
  pipe->write_end.reset();

  auto output = std::make_unique<WindowsChildOutput>(
      std::move(pipe->read_end), std::move(read_event), std::move(cancel_event));
  return std::unique_ptr<ChildProcess>(
      new WindowsChildProcess(Handle(info.hProcess), std::move(job).value(), std::move(output)));
}

// Whether an open handle is a file on a disk: a device (NUL, CON, a pipe)
// opens as well, and so does a folder opened with backup semantics. The
// attributes are the opened object's own; a link that was followed reports
// its target's.
bool IsDiskFile(HANDLE file) {
  if (::GetFileType(file) != FILE_TYPE_DISK) return false;
  BY_HANDLE_FILE_INFORMATION information{};
  if (!::GetFileInformationByHandle(file, &information)) return false;
  return (information.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

class WindowsProcessLauncher final : public ProcessLauncher {
 public:
  // Links are followed, as the start will follow them: GetFileAttributesW
  // would report a symbolic link's own attributes, so a dangling link or a
  // link to a folder would pass. CreateFileW without
  // FILE_FLAG_OPEN_REPARSE_POINT opens what a symbolic link or junction
  // points to, and fails for a link that cannot be resolved;
  // FILE_FLAG_BACKUP_SEMANTICS lets a folder open too, so that it is told
  // apart by the handle's attributes (CreateFileW, "Symbolic link behavior"
  // and "Directories"; GetFileInformationByHandle; GetFileType). Only the
  // attributes are read, with every kind of sharing: nobody is disturbed.
  bool IsRegularFile(const std::string& path) override {
    Result<std::wstring> wide = windows::WidePath(path);
    if (!wide.has_value()) return false;
    Handle file(::CreateFileW(wide->c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    return file.valid() && IsDiskFile(file.get());
  }

  Result<std::unique_ptr<ProgramFile>> OpenProgram(const std::string& path) override {
    ASSIGN_OR_RETURN(std::wstring wide, windows::WidePath(path));
    // Read-only sharing: no writer, no rename, no delete while it is open.
    // GENERIC_READ includes READ_CONTROL, for the access list below.
    Handle file(::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return LastOsError();
    if (!IsDiskFile(file.get())) return Err("not a regular file");
    // Sharing keeps the file fixed only while the agent holds it open; its
    // access list says who could change it in between. Read through the
    // handle: the file that was opened, not whatever the path names by now.
    ASSIGN_OR_RETURN(std::optional<windows::FileChanger> changer,
                     windows::UntrustedFileChanger(file.get()));
    if (changer.has_value()) {
      return Err(std::string(kUnsafeProgramPrefix) + path + " can be changed by " + changer->name +
                 (changer->as_owner ? " (its owner)" : ""));
    }
    return std::unique_ptr<ProgramFile>(new WindowsProgramFile(path, std::move(file)));
  }

  Result<std::unique_ptr<ChildProcess>> Start(const std::string& path,
                                              const ChildCommand& command) override {
    return Launch(path, command);
  }

  // What starts is the path read back from the open handle, never the
  // opened path again: it has every link resolved, so a folder link of the
  // opened path swapped since the check cannot send the start elsewhere.
  // The file stays open, shared for reading only, for as long as the child
  // runs (the caller keeps `program` until it has waited): nobody can
  // write, rename or delete it meanwhile, so that path names the bytes that
  // were checked.
  Result<std::unique_ptr<ChildProcess>> StartOpened(ProgramFile& program,
                                                    const ChildCommand& command) override {
    auto* opened = dynamic_cast<WindowsProgramFile*>(&program);
    if (opened == nullptr) return Err("the program was not opened by this launcher");
    Result<std::string> final_path = opened->FinalPath();
    if (!final_path.has_value()) {
      return Wrap("cannot read the path of the open program", final_path.error_value());
    }
    return Launch(*final_path, command);
  }
};

}  // namespace

ProcessLauncher& DefaultProcessLauncher() {
  static WindowsProcessLauncher* launcher = new WindowsProcessLauncher();  // used until exit
  return *launcher;
}

bool IsAbsolutePath(std::string_view path) { return windows::IsAbsoluteWindowsPath(path); }

// Every descendant is already in its child's job, which ends with it.
Status AdoptOrphanedDescendants() { return Ok(); }

}  // namespace quenlow
