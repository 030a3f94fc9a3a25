// Stands for the operator's shell in a console: sets the console's output
// code page, runs a program in the same console, waits for it, and prints
// the code page before and after:
//
//   windows_console_witness PAGE PROGRAM ARGUMENT...
//   -> "code page PAGE -> AFTER, exit CODE"
//
// Arguments are passed quoted, and must hold no quotes themselves.

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  const UINT page = static_cast<UINT>(std::wcstoul(argv[1], nullptr, 10));
  if (!::SetConsoleOutputCP(page)) {
    std::printf("no console: error %lu\n", ::GetLastError());
    return 3;
  }
  std::wstring command_line;
  for (int i = 2; i < argc; ++i) {
    command_line += (i > 2 ? L" \"" : L"\"") + std::wstring(argv[i]) + L"\"";
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(argv[2], command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
    std::printf("cannot start: error %lu\n", ::GetLastError());
    return 4;
  }
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 0;
  ::GetExitCodeProcess(info.hProcess, &code);
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  std::printf("code page %u -> %u, exit %lu\n", page, ::GetConsoleOutputCP(), code);
  return 0;
}
