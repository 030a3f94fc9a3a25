#include "support/test_support.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace quenlow::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device device;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() / ("quenlow-test-" + std::to_string(device()));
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

std::string TempDir::WriteFile(const std::string& name, const std::string& content) const {
  std::string path = Join(name);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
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

}  // namespace quenlow::testing
