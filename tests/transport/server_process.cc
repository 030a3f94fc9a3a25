#include "server_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

namespace quenlow::testing {

bool SystemPythonHasCryptography() {
  if (::access(kSystemPython, X_OK) != 0) return false;
  ProcessOutput check = RunProgram(kSystemPython, {"-c", "import cryptography.x509"});
  return check.exit_status == 0;
}

ServerProcess::ServerProcess(const std::string& script, std::vector<std::string> args) {
  std::vector<std::string> argv = {kSystemPython, script};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--dir");
  argv.push_back(dir_.Join("server"));
  std::vector<char*> raw;
  for (std::string& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::execv(kSystemPython, raw.data());
    ::_exit(127);
  }
}

ServerProcess::~ServerProcess() { Stop(); }

void ServerProcess::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::optional<nlohmann::json> ServerProcess::WaitReady() {
  std::filesystem::path ready = std::filesystem::path(dir_.Join("server")) / "ready.json";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::filesystem::exists(ready)) return nlohmann::json::parse(ReadWholeFile(ready));
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

}  // namespace quenlow::testing
