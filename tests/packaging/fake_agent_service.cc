// A stand-in for the agent's service host in the installer's test. Run as
// the QuenlowAgent service with the installed command line (`service
// --state-dir DIR`), it reports RUNNING, waits for a stop or shutdown
// control, writes DIR\fake-service.stopped and reports STOPPED; its process
// then lingers for two seconds, as the agent's does while it lets go of the
// state. It holds DIR\fake-service.lock (no sharing) for its whole life and
// writes DIR\fake-service.met-lock when a second instance finds it held.
// The test packs it into an installer of its own and checks that an upgrade
// and an uninstallation stop it before they replace or remove the program.
// `hold` keeps the program in use for two minutes without a service.
#include <windows.h>

#include <string>

namespace {

SERVICE_STATUS_HANDLE g_status_handle = nullptr;
HANDLE g_stop_event = nullptr;
std::wstring g_marker;

void Report(DWORD state) {
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = state;
  status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  status.dwCheckPoint = pending ? 1 : 0;
  status.dwWaitHint = pending ? 10000 : 0;
  ::SetServiceStatus(g_status_handle, &status);
}

DWORD WINAPI Control(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      Report(SERVICE_STOP_PENDING);
      ::SetEvent(g_stop_event);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WriteMarker(const std::wstring& path) {
  const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  ::WriteFile(file, "stopped", 7, &written, nullptr);
  ::CloseHandle(file);
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
  g_status_handle = ::RegisterServiceCtrlHandlerExW(L"QuenlowAgent", Control, nullptr);
  if (g_status_handle == nullptr) return;
  Report(SERVICE_RUNNING);
  ::WaitForSingleObject(g_stop_event, INFINITE);
  WriteMarker(g_marker);
  Report(SERVICE_STOPPED);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 2 && std::wstring(argv[1]) == L"hold") {
    ::Sleep(120000);
    return 0;
  }
  // Installed command line: "...\quenlow-agent.exe" service --state-dir DIR
  if (argc < 2) return 2;
  const std::wstring dir = argv[argc - 1];
  g_marker = dir + L"\\fake-service.stopped";
  const HANDLE lock = ::CreateFileW((dir + L"\\fake-service.lock").c_str(), GENERIC_WRITE, 0,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (lock == INVALID_HANDLE_VALUE) WriteMarker(dir + L"\\fake-service.met-lock");
  g_stop_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  wchar_t name[] = L"QuenlowAgent";
  const SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  const bool dispatched = ::StartServiceCtrlDispatcherW(table) != 0;
  if (dispatched) ::Sleep(2000);
  if (lock != INVALID_HANDLE_VALUE) ::CloseHandle(lock);
  return dispatched ? 0 : 1;
}
