#include "support/child_processes.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <thread>

#include "support/test_support.h"
#endif

namespace quenlow::testing {

std::string ReadAll(ChildOutput& output) {
  std::string text;
  std::uint8_t buffer[4096];
  for (;;) {
    auto n = output.Read(buffer);
    EXPECT_TRUE(n.has_value()) << n.error();
    if (!n.has_value() || *n == 0) return text;
    text.append(reinterpret_cast<const char*>(buffer), *n);
  }
}

std::string ReadLine(ChildOutput& output) {
  std::string line;
  std::uint8_t byte;
  for (;;) {
    auto n = output.Read(std::span<std::uint8_t>(&byte, 1));
    if (!n.has_value() || *n == 0 || byte == '\n') return line;
    line.push_back(static_cast<char>(byte));
  }
}

#if defined(_WIN32)
bool ProcessEndsWithin(std::int64_t pid, std::chrono::milliseconds limit) {
  HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) return true;  // already gone
  const bool ended =
      ::WaitForSingleObject(process, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
  ::CloseHandle(process);
  return ended;
}
#else
bool ProcessEndsWithin(std::int64_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (stat.empty() || (close != std::string::npos && stat.substr(close + 2, 1) == "Z")) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
#endif

bool InterposingLauncher::IsRegularFile(const std::string& path) {
  return DefaultProcessLauncher().IsRegularFile(path);
}

Result<std::unique_ptr<ProgramFile>> InterposingLauncher::OpenProgram(const std::string& path) {
  return DefaultProcessLauncher().OpenProgram(path);
}

Result<std::unique_ptr<ChildProcess>> InterposingLauncher::Start(const std::string& path,
                                                                 const ChildCommand& command) {
  if (before_start) before_start();
  return DefaultProcessLauncher().Start(path, command);
}

Result<std::unique_ptr<ChildProcess>> InterposingLauncher::StartOpened(
    ProgramFile& program, const ChildCommand& command) {
  if (before_start) before_start();
  return DefaultProcessLauncher().StartOpened(program, command);
}

}  // namespace quenlow::testing
