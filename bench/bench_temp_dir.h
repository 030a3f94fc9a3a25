#pragma once

// A fresh folder under the system's temporary directory for one benchmark,
// removed with its contents at the end.

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace quenlow {

class BenchTempDir {
 public:
  BenchTempDir() {
    std::random_device device;
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto candidate =
          std::filesystem::temp_directory_path() / ("quenlow-bench-" + std::to_string(device()));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) {
        path_ = candidate;
        return;
      }
    }
    throw std::runtime_error("cannot create a temporary folder");
  }
  ~BenchTempDir() {
    std::error_code error;
    std::filesystem::remove_all(path_, error);
  }
  BenchTempDir(const BenchTempDir&) = delete;
  BenchTempDir& operator=(const BenchTempDir&) = delete;

  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace quenlow
