#include "support/host_process.h"

#if defined(_WIN32)
#include <windows.h>

#include "platform/windows/child_command_line.h"
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <fstream>
#include <thread>

namespace quenlow::testing {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);

}  // namespace

std::optional<int> HostProcess::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto status = Poll()) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
}

HostProcess::~HostProcess() { Kill(); }

std::string HostArgument(const std::string& argument) {
  const bool drive_path =
      argument.size() >= 3 &&
      ((argument[0] >= 'A' && argument[0] <= 'Z') || (argument[0] >= 'a' && argument[0] <= 'z')) &&
      argument[1] == ':' && (argument[2] == '\\' || argument[2] == '/');
  return drive_path ? HostPath(argument) : argument;
}

std::filesystem::path HostTempDirectory() {
  if (RunningUnderWine()) return std::filesystem::path("Z:\\tmp");
  return std::filesystem::temp_directory_path();
}

std::optional<int> RunHostProgram(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds limit) {
  HostProcess process(program, args);
  if (!process.started()) return std::nullopt;
  return process.Wait(limit);
}

#if defined(_WIN32)
namespace {

// Wine's own export: the Unix path of a Windows path, allocated on the
// process heap.
using UnixFileNameFunction = char*(__cdecl*)(const wchar_t*);

UnixFileNameFunction UnixFileName() {
  HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return nullptr;
  return reinterpret_cast<UnixFileNameFunction>(
      reinterpret_cast<void*>(::GetProcAddress(kernel32, "wine_get_unix_file_name")));
}

// Starts a Unix program through Wine, without waiting (Wine returns no
// handle for it).
bool StartUnixProgram(const std::vector<std::string>& argv) {
  std::wstring command_line;
  for (const auto& arg : argv) {
    if (!command_line.empty()) command_line += L" ";
    command_line += windows::QuoteArgument(WideText(arg));
  }
  const std::wstring program = L"Z:" + WideText(argv.front());
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
    return false;
  }
  // Wine hands back no handles for a Unix program and leaves the thread
  // member unset (it was seen holding a stack address): closing that value
  // could close one of this process's own handles.
  if (process.hProcess != nullptr) {
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
  return true;
}

// The longest a program may outlive a test that never stopped it: past the
// longest ctest timeout of a Windows test.
constexpr const char* kLifetimeSeconds = "900";

}  // namespace

bool RunningUnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool HostProgramsAvailable() { return RunningUnderWine() && UnixFileName() != nullptr; }

std::string HostPath(const std::string& path) {
  UnixFileNameFunction unix_file_name = UnixFileName();
  if (unix_file_name == nullptr) return path;
  char* translated = unix_file_name(WideText(path).c_str());
  if (translated == nullptr) return path;
  std::string result(translated);
  ::HeapFree(::GetProcessHeap(), 0, translated);
  return result;
}

HostProcess::HostProcess(const std::string& program, const std::vector<std::string>& args) {
  if (!HostProgramsAvailable()) return;
  std::string argv = program + '\0';
  for (const std::string& arg : args) argv += arg + '\0';
  {
    std::ofstream file(status_dir_.path() / "argv", std::ios::binary);
    file << argv;
    if (!file.flush()) return;
  }
  started_ = StartUnixProgram(
      {"/bin/bash", HostPath(std::string(QUENLOW_SOURCE_DIR) + "/tests/support/host_process.sh"),
       HostPath(Utf8FromPath(status_dir_.path())), kLifetimeSeconds});
}

std::optional<int> HostProcess::Poll() {
  if (exit_status_ || !started_) return exit_status_;
  const std::filesystem::path status_file = status_dir_.path() / "status";
  std::error_code ec;
  if (!std::filesystem::exists(status_file, ec)) return std::nullopt;
  const int status = std::stoi("0" + ReadWholeFile(status_file));
  // The shell reports a signal as 128 + its number.
  exit_status_ = status > 128 ? -1 : status;
  return exit_status_;
}

void HostProcess::Kill() {
  if (!started_ || Poll()) return;
  // The pid file comes a moment after the start.
  const std::filesystem::path pid_file = status_dir_.path() / "pid";
  for (int i = 0; i < 250 && !std::filesystem::exists(pid_file); ++i) {
    std::this_thread::sleep_for(kPollInterval);
  }
  std::string pid = ReadWholeFile(pid_file);
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r')) pid.pop_back();
  if (!pid.empty()) StartUnixProgram({"/bin/kill", "-KILL", pid});
  (void)Wait(std::chrono::seconds(10));
}

#else

bool RunningUnderWine() { return false; }

bool HostProgramsAvailable() { return true; }

std::string HostPath(const std::string& path) { return path; }

HostProcess::HostProcess(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (std::string& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execv(program.c_str(), raw.data());
    ::_exit(127);
  }
  started_ = pid_ > 0;
}

std::optional<int> HostProcess::Poll() {
  if (exit_status_ || pid_ <= 0) return exit_status_;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
  pid_ = -1;
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exit_status_;
}

void HostProcess::Kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  exit_status_ = -1;
}

#endif

}  // namespace quenlow::testing
