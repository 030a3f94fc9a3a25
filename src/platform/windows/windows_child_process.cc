// Child processes on Windows. Starting programs (CreateProcessW with an
// explicit handle list, environment block and job object) is not part of
// this build yet: every start fails with kChildProcessesUnavailableMessage,
// which the osquery runner and the antivirus probe report as their source
// being unavailable. The file queries work.

#include <windows.h>

#include "platform/child_process.h"
#include "platform/windows/handle.h"
#include "platform/windows/path_text.h"

namespace quenlow {
namespace {

constexpr std::string_view kChildProcessesUnavailableMessage =
    "starting programs is not supported on Windows yet";

class UnavailableLauncher final : public ProcessLauncher {
 public:
  bool IsRegularFile(const std::string& path) override {
    Result<std::wstring> wide = windows::WidePath(path);
    if (!wide.has_value()) return false;
    const DWORD attributes = ::GetFileAttributesW(wide->c_str());
    return attributes != INVALID_FILE_ATTRIBUTES &&
           (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  }

  Result<std::unique_ptr<ProgramFile>> OpenProgram(const std::string&) override {
    return Err(std::string(kChildProcessesUnavailableMessage));
  }

  Result<std::unique_ptr<ChildProcess>> Start(const std::string&, const ChildCommand&) override {
    return Err(std::string(kChildProcessesUnavailableMessage));
  }

  Result<std::unique_ptr<ChildProcess>> StartOpened(ProgramFile&, const ChildCommand&) override {
    return Err(std::string(kChildProcessesUnavailableMessage));
  }
};

}  // namespace

ProcessLauncher& DefaultProcessLauncher() {
  static UnavailableLauncher* launcher = new UnavailableLauncher();  // used until exit
  return *launcher;
}

bool IsAbsolutePath(std::string_view path) { return windows::IsAbsoluteWindowsPath(path); }

}  // namespace quenlow
