#pragma once

// In-memory stand-ins for the platform's file seams, so that fuzz targets
// can drive the code that reads files (the state store, the input files of
// `enroll`) without touching a disk, thousands of times a second.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/env.h"
#include "platform/protected_files.h"

namespace quenlow::fuzzing {

// One state directory held in memory. Names map to shared contents, so a
// file stays readable through an open handle after a rename, as on a disk.
// Locks always succeed: a fuzz target has a single writer.
class MemoryProtectedFiles final : public ProtectedFiles {
 public:
  using Contents = std::map<std::string, std::shared_ptr<std::string>, std::less<>>;

  // Puts a file into the directory, replacing whatever had the name.
  void Put(const std::string& name, std::string content);
  // The file's content, or nullopt when the name is free.
  std::optional<std::string> Get(const std::string& name) const;

  Status CreateDirectories(const std::string& path) override;
  Result<std::unique_ptr<ProtectedDirectory>> ensure_state_directory(
      const std::string& path) override;

 private:
  std::shared_ptr<Contents> files_ = std::make_shared<Contents>();
};

// An Env whose files live in memory. Each file may report a size other
// than its content (a file that changes while it is read) and hands out
// its bytes in chunks of a chosen size (short reads).
class MemoryEnv final : public Env {
 public:
  struct File {
    std::string content;
    std::optional<std::uint64_t> reported_size;  // nullopt: the content's size
    bool regular = true;
    std::size_t chunk = 4096;  // the largest single read (at least 1)
  };

  void Put(const std::string& path, File file) { files_[path] = std::move(file); }

  Result<std::unique_ptr<ReadableFile>> OpenForRead(const std::string& path) override;
  UnixMillis WallClockUnixMillis() override { return 1'700'000'000'000; }

 private:
  std::map<std::string, File> files_;
};

}  // namespace quenlow::fuzzing
