// A stand-in for the query engine in the runner's Windows tests, driven by
// its environment (the runner passes the agent's environment on whole):
//   QUENLOW_FAKE_ENGINE_MARK  a file created first, to show a start
//   QUENLOW_FAKE_ENGINE       what to do:
//     print   prints the file QUENLOW_FAKE_ENGINE_FILE
//     args    writes each argument and a line feed to the file
//             QUENLOW_FAKE_ENGINE_ARGS, prints QUENLOW_ENGINE_PROBE
//     fail    prints "[]" and exits with 3
//     bytes   prints QUENLOW_FAKE_ENGINE_COUNT times "x", then sleeps if
//             QUENLOW_FAKE_ENGINE_SLEEP is set
//     hang    starts itself as "sleep", writes its own and the grandchild's
//             process ids to QUENLOW_FAKE_ENGINE_PIDS, and sleeps
//     late    starts itself as "late-writer" (which inherits the output,
//             waits 300 ms and prints "[]") and exits at once
//     sleep   sleeps for a minute
//     record  the crash harness's engine: answers each query of the agent
//             with fixed rows and appends one JSON line (the table, the
//             agent's process id, the time) to runs.jsonl in the folder
//             QUENLOW_CRASH_ENGINE_DIR; when the file kill-in-handler is
//             there, an os_version query (only the inventory handler asks
//             it) ends the agent with TerminateProcess after recording
//             itself, so that the agent dies between "job.started" and
//             "job.finished"

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::wstring Variable(const wchar_t* name) {
  std::vector<wchar_t> value(32768);
  const DWORD length = ::GetEnvironmentVariableW(name, value.data(), 32768);
  return std::wstring(value.data(), length);
}

std::string Utf8(const std::wstring& text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size,
                        nullptr, nullptr);
  return result;
}

void WriteTo(HANDLE handle, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    DWORD written = 0;
    if (!::WriteFile(handle, text.data() + done, static_cast<DWORD>(text.size() - done), &written,
                     nullptr)) {
      ::ExitProcess(90);
    }
    done += written;
  }
}

void Print(const std::string& text) { WriteTo(::GetStdHandle(STD_OUTPUT_HANDLE), text); }

void WriteFileText(const std::wstring& path, const std::string& text) {
  const HANDLE file =
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) ::ExitProcess(91);
  WriteTo(file, text);
  ::CloseHandle(file);
}

std::string ReadFileText(const std::wstring& path) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) ::ExitProcess(92);
  std::string text;
  char buffer[4096];
  DWORD read = 0;
  while (::ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) {
    text.append(buffer, read);
  }
  ::CloseHandle(file);
  return text;
}

int Hang(const wchar_t* self) {
  ::SetEnvironmentVariableW(L"QUENLOW_FAKE_ENGINE", L"sleep");
  ::SetEnvironmentVariableW(L"QUENLOW_FAKE_ENGINE_MARK", nullptr);
  std::wstring line = L"\"" + std::wstring(self) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &info)) {
    return 93;
  }
  WriteFileText(Variable(L"QUENLOW_FAKE_ENGINE_PIDS"),
                std::to_string(::GetCurrentProcessId()) + " " + std::to_string(info.dwProcessId));
  ::Sleep(60000);
  return 0;
}

int Late(const wchar_t* self) {
  ::SetEnvironmentVariableW(L"QUENLOW_FAKE_ENGINE", L"late-writer");
  std::wstring line = L"\"" + std::wstring(self) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(self, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &info)) {
    return 94;
  }
  return 0;
}

// The process that started this one, or 0.
DWORD ParentProcessId() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
       more = ::Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == ::GetCurrentProcessId()) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  ::CloseHandle(snapshot);
  return parent;
}

struct RecordedTable {
  const char* name;
  const char* rows;
};

constexpr RecordedTable kRecordedTables[] = {
    {"processes", R"([{"process_count":"123","resident_bytes":"456789"}])"},
    {"services", R"([{"status":"RUNNING","start_type":"AUTO_START","count":"3"}])"},
    {"windows_eventlog", "[]"},
    {"os_version", R"([{"name":"Microsoft Windows 10 Pro","version":"10.0.19045",)"
                   R"("platform":"windows","arch":"x86_64"}])"},
    {"programs", R"([{"name":"quenlow-crash","version":"1"}])"},
};

int Record(int argc, wchar_t** argv) {
  const std::string query = argc > 1 ? Utf8(argv[argc - 1]) : "";
  const RecordedTable* table = nullptr;
  for (const RecordedTable& candidate : kRecordedTables) {
    if (query.find(std::string("FROM ") + candidate.name) != std::string::npos) table = &candidate;
  }
  if (table == nullptr) return 64;
  const std::wstring folder = Variable(L"QUENLOW_CRASH_ENGINE_DIR");
  if (folder.empty()) return 64;
  const bool kill_agent =
      std::string(table->name) == "os_version" &&
      ::GetFileAttributesW((folder + L"\\kill-in-handler").c_str()) != INVALID_FILE_ATTRIBUTES;
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  const unsigned long long ticks =
      (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  const DWORD parent = ParentProcessId();
  // Under Wine the Linux process of an agent ended by TerminateProcess exits
  // with status 0: the line itself says that this run ends the agent.
  const std::string line = std::string("{\"table\":\"") + table->name +
                           "\",\"agent_pid\":" + std::to_string(parent) +
                           ",\"time_ns\":" + std::to_string((ticks - 116444736000000000ULL) * 100) +
                           (kill_agent ? ",\"ends_agent\":true}\n" : "}\n");
  const HANDLE runs =
      ::CreateFileW((folder + L"\\runs.jsonl").c_str(), FILE_APPEND_DATA,
                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (runs == INVALID_HANDLE_VALUE) return 91;
  WriteTo(runs, line);
  ::CloseHandle(runs);
  if (kill_agent) {
    const HANDLE agent = ::OpenProcess(PROCESS_TERMINATE, FALSE, parent);
    if (agent != nullptr) ::TerminateProcess(agent, 137);
    return 1;
  }
  Print(std::string(table->rows) + "\n");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring mark = Variable(L"QUENLOW_FAKE_ENGINE_MARK");
  if (!mark.empty()) WriteFileText(mark, "started");
  const std::wstring mode = Variable(L"QUENLOW_FAKE_ENGINE");
  if (mode == L"print") {
    Print(ReadFileText(Variable(L"QUENLOW_FAKE_ENGINE_FILE")));
    return 0;
  }
  if (mode == L"args") {
    std::string text;
    for (int i = 1; i < argc; ++i) text += Utf8(argv[i]) + "\n";
    WriteFileText(Variable(L"QUENLOW_FAKE_ENGINE_ARGS"), text);
    Print(Utf8(Variable(L"QUENLOW_ENGINE_PROBE")));
    return 0;
  }
  if (mode == L"fail") {
    Print("[]");
    return 3;
  }
  if (mode == L"bytes") {
    Print(std::string(
        static_cast<std::size_t>(_wtoi(Variable(L"QUENLOW_FAKE_ENGINE_COUNT").c_str())), 'x'));
    if (!Variable(L"QUENLOW_FAKE_ENGINE_SLEEP").empty()) ::Sleep(60000);
    return 0;
  }
  if (mode == L"hang") return Hang(argv[0]);
  if (mode == L"late") return Late(argv[0]);
  if (mode == L"late-writer") {
    ::Sleep(300);
    Print("[]");
    return 0;
  }
  if (mode == L"record") return Record(argc, argv);
  if (mode == L"sleep") {
    ::Sleep(60000);
    return 0;
  }
  return 64;
}
