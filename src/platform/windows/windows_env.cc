// The Env seam on Windows: files through CreateFileW, the precise system
// clock, the system's error texts, and the process preparation every command
// gets before anything else runs.

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/env.h"
#include "platform/windows/console_code_page.h"
#include "platform/windows/handle.h"
#include "platform/windows/wide_text.h"

namespace quenlow {
namespace {

using windows::ConsoleCodePageSwitch;
using windows::Handle;

class WindowsReadableFile final : public ReadableFile {
 public:
  explicit WindowsReadableFile(Handle handle) : handle_(std::move(handle)) {}

  Result<bool> IsRegularFile() override {
    if (::GetFileType(handle_.get()) != FILE_TYPE_DISK) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle_.get(), &info)) return windows::LastOsError();
    return (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  }

  Result<std::uint64_t> Size() override {
    LARGE_INTEGER size;
    if (!::GetFileSizeEx(handle_.get(), &size)) return windows::LastOsError();
    return static_cast<std::uint64_t>(size.QuadPart);
  }

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    return windows::ReadSome(handle_.get(), buffer);
  }

 private:
  Handle handle_;
};

class WindowsEnv final : public Env {
 public:
  Result<std::unique_ptr<ReadableFile>> OpenForRead(const std::string& path) override {
    ASSIGN_OR_RETURN(std::wstring wide, windows::WidePath(path));
    // Full sharing: an input file that another program has open (an editor,
    // a writer replacing it) is still readable. A pipe or device opens at
    // once; IsRegularFile tells the caller not to read it.
    Handle handle(::CreateFileW(wide.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!handle.valid()) return windows::LastOsError();
    return std::unique_ptr<ReadableFile>(new WindowsReadableFile(std::move(handle)));
  }

  UnixMillis WallClockUnixMillis() override {
    FILETIME now;
    ::GetSystemTimePreciseAsFileTime(&now);
    // 100-nanosecond ticks since 1601-01-01.
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    constexpr std::uint64_t kTicksFrom1601To1970 = 116'444'736'000'000'000ULL;
    if (ticks < kTicksFrom1601To1970) return 0;
    const std::uint64_t millis = (ticks - kTicksFrom1601To1970) / 10'000;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<UnixMillis>::max());
    return millis > kMax ? std::numeric_limits<UnixMillis>::max() : static_cast<UnixMillis>(millis);
  }
};

ConsoleCodePageSwitch& ProcessConsoleCodePage() {
  static ConsoleCodePageSwitch* console = new ConsoleCodePageSwitch(  // used until exit
      {[]() -> std::uint32_t { return ::GetConsoleOutputCP(); },
       [](std::uint32_t page) { return ::SetConsoleOutputCP(page) != FALSE; }});
  return *console;
}

}  // namespace

namespace windows {
void RestoreConsoleCodePage() { ProcessConsoleCodePage().Restore(); }
}  // namespace windows

Env& DefaultEnv() {
  static WindowsEnv* env = new WindowsEnv();  // never destroyed: used until exit
  return *env;
}

void PrepareProcess() {
  // DLLs the program loads at run time come from System32 only: never from
  // beside the program, the current directory or the PATH, where another
  // user may have placed a library of the same name (SetDefaultDllDirectories,
  // LOAD_LIBRARY_SEARCH_SYSTEM32; it also applies to the libraries those DLLs
  // load). Static imports are resolved by the loader before any of this
  // runs: the Known DLLs (kernel32, advapi32, normaliz, ws2_32...) come from
  // System32 anyway, the others (bcrypt, crypt32) from beside the program
  // first, a folder only administrators can write once installed. The
  // image's DependentLoadFlags would limit those to System32 too, but GNU ld
  // 2.40 cannot set it.
  ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  ::SetDllDirectoryW(L"");
  // A corrupted heap ends the process instead of being exploited further.
  ::HeapSetInformation(nullptr, HeapEnableTerminationOnCorruption, nullptr, 0);
  // No error dialog boxes: the agent runs unattended.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  // The standard streams carry bytes: no "\n" to CRLF translation in
  // redirected output, and UTF-8 is shown as such on a console.
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  // The console is shared with the shell that started the agent: its code
  // page is put back on the way out.
  ProcessConsoleCodePage().SwitchTo(CP_UTF8);
  std::atexit(windows::RestoreConsoleCodePage);
}

std::string OsErrorText(int code) {
  wchar_t* message = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::wstring text;
  if (length > 0 && message != nullptr) text.assign(message, length);
  if (message != nullptr) ::LocalFree(message);
  // The system's texts end in a period and a line break; ours end in
  // neither.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.')) {
    text.pop_back();
  }
  std::string utf8 = windows::Utf8ForDisplay(text);
  if (utf8.empty()) utf8 = "unknown error";
  return utf8 + " (os error " + std::to_string(static_cast<DWORD>(code)) + ")";
}

}  // namespace quenlow
