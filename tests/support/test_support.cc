#include "support/test_support.h"

#if defined(_WIN32)
#include <windows.h>

#include "platform/windows/child_command_line.h"
#include "platform/windows/wide_text.h"
#endif

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace quenlow::testing {
namespace fs = std::filesystem;

TempDir::TempDir() : TempDir(fs::temp_directory_path()) {}

TempDir::TempDir(const fs::path& parent) {
  std::random_device device;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = parent / ("quenlow-test-" + std::to_string(device()));
    std::error_code ec;
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::filesystem::path PathFromUtf8(const std::string& text) {
  return fs::path(std::u8string(text.begin(), text.end()));
}

std::string Utf8FromPath(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string TempDir::Join(const std::string& name) const {
  return Utf8FromPath(path_ / PathFromUtf8(name));
}

std::string TempDir::WriteFile(const std::string& name, const std::string& content) const {
  std::string path = Join(name);
  std::ofstream file(PathFromUtf8(path), std::ios::binary | std::ios::trunc);
  file << content;
  return path;
}

std::string ReadWholeFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::optional<fs::path> SharedTestData(const std::string& suite) {
  fs::path dir = fs::path(QUENLOW_SHARED_DIR) / "testdata" / suite;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

#if defined(_WIN32)
std::wstring WideText(const std::string& text) {
  Result<std::wstring> wide = windows::WideFromUtf8(text);
  if (!wide.has_value()) throw std::invalid_argument("test text is not UTF-8");
  return std::move(wide).value();
}

namespace {

HANDLE InheritableFile(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  return ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

ProcessOutput RunProgram(const std::string& program, const std::vector<std::string>& args) {
  TempDir dir;
  const fs::path out_path = dir.path() / "stdout";
  const fs::path err_path = dir.path() / "stderr";
  std::wstring command_line = windows::QuoteArgument(WideText(program));
  for (const auto& arg : args) command_line += L" " + windows::QuoteArgument(WideText(arg));

  HANDLE in = InheritableFile(L"NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = InheritableFile(out_path.wstring(), GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = InheritableFile(err_path.wstring(), GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  ProcessOutput output;
  const std::wstring wide_program = WideText(program);
  // Wine, busy with a whole test run, has been seen to fail a start now and
  // then; a second attempt is made before the test is told.
  bool started = false;
  DWORD start_error = 0;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    if (attempt > 0) ::Sleep(500);
    started = ::CreateProcessW(wide_program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                               CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process) != 0;
    if (!started) start_error = ::GetLastError();
  }
  if (started) {
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (::GetExitCodeProcess(process.hProcess, &code)) output.exit_status = static_cast<int>(code);
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
  ::CloseHandle(in);
  ::CloseHandle(out);
  ::CloseHandle(err);
  output.out = ReadWholeFile(out_path);
  output.err = ReadWholeFile(err_path);
  if (!started) output.err += "CreateProcessW failed: error " + std::to_string(start_error);
  return output;
}

#else
namespace {

std::string ShellQuote(const std::string& arg) {
  std::string quoted = "'";
  for (char c : arg) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

}  // namespace

ProcessOutput RunProgram(const std::string& program, const std::vector<std::string>& args) {
  TempDir dir;
  std::string out_path = dir.Join("stdout");
  std::string err_path = dir.Join("stderr");
  std::string command = ShellQuote(program);
  for (const auto& arg : args) command += " " + ShellQuote(arg);
  command += " </dev/null >" + ShellQuote(out_path) + " 2>" + ShellQuote(err_path);
  int raw = std::system(command.c_str());
  ProcessOutput output;
  // std::system returns a wait status on POSIX.
  output.exit_status = (raw >= 0 && (raw & 0x7f) == 0) ? (raw >> 8) & 0xff : -1;
  output.out = ReadWholeFile(out_path);
  output.err = ReadWholeFile(err_path);
  return output;
}
#endif

}  // namespace quenlow::testing
