#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quenlow::testing {

// A fresh folder under the system's temporary directory, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  // A fresh folder inside `parent`.
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of `name` inside the folder, as UTF-8 text.
  std::string Join(const std::string& name) const;
  // Writes `content` to `name` inside the folder and returns its path.
  std::string WriteFile(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

std::string ReadWholeFile(const std::filesystem::path& path);

// Paths and UTF-8 text: a narrow std::filesystem::path on Windows reads and
// writes the ANSI code page, so tests convert through these.
std::filesystem::path PathFromUtf8(const std::string& text);
std::string Utf8FromPath(const std::filesystem::path& path);

#if defined(_WIN32)
// UTF-8 test text as UTF-16 for the system; throws on text that is not UTF-8.
std::wstring WideText(const std::string& text);
#endif

// The folder of a public test suite under the shared test data, or nullopt
// when it is not there (the test should skip).
std::optional<std::filesystem::path> SharedTestData(const std::string& suite);

struct ProcessOutput {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Runs `program` with `args` (no shell interpretation of the arguments) and
// collects its standard output, standard error and exit status.
ProcessOutput RunProgram(const std::string& program, const std::vector<std::string>& args);

}  // namespace quenlow::testing
