// A program that starts a child through the agent's launcher and ends
// itself (as a kill or a crash would) the moment that child exists, before
// the start has returned. It prints the child's process id and a newline
// first. Whatever the launcher does after creating the child never runs:
// the child must end with this process all the same.
//
// Usage: windows_dying_launcher PROGRAM [ARGUMENTS...]

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/windows/wide_text.h"

namespace {

// The process id of a process this one started, or 0.
DWORD FindChild() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  DWORD found = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more && found == 0;
       more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == ::GetCurrentProcessId()) found = entry.th32ProcessID;
  }
  ::CloseHandle(snapshot);
  return found;
}

// Polls without a pause: the start's window between creating the child and
// returning lasts only a moment, and the loop ends within it.
void EndOnceTheChildExists() {
  DWORD child = 0;
  while ((child = FindChild()) == 0) {
  }
  const std::string line = std::to_string(child) + "\n";
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()),
              &written, nullptr);
  ::TerminateProcess(::GetCurrentProcess(), 9);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 64;
  std::vector<std::string> arguments;
  for (int i = 2; i < argc; ++i) {
    auto argument = quenlow::windows::Utf8FromWide(argv[i]);
    if (!argument.has_value()) return 64;
    arguments.push_back(std::move(argument).value());
  }
  auto program = quenlow::windows::Utf8FromWide(argv[1]);
  if (!program.has_value()) return 64;
  std::thread watcher(EndOnceTheChildExists);
  auto child = quenlow::DefaultProcessLauncher().Start(
      *program, quenlow::ChildCommand{std::move(arguments), quenlow::ChildEnvironment{}});
  // A start that failed has no child for the watcher to wait for.
  if (!child.has_value()) ::ExitProcess(65);
  // Only reached when the start returned before the watcher saw the child:
  // the end then comes a little later than it might.
  watcher.join();
  return 0;
}
