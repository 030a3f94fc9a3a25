#include "support/memory_files.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace quenlow::fuzzing {
namespace {

using Contents = MemoryProtectedFiles::Contents;

class MemoryFile final : public ProtectedFile {
 public:
  explicit MemoryFile(std::shared_ptr<std::string> content) : content_(std::move(content)) {}

  Result<std::uint64_t> Size() override {
    if (!content_) return Err("file is closed");
    return content_->size();
  }
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    if (!content_) return Err("file is closed");
    const std::size_t n =
        std::min(buffer.size(), content_->size() - std::min(position_, content_->size()));
    if (n > 0) std::memcpy(buffer.data(), content_->data() + position_, n);
    position_ += n;
    return n;
  }
  Status Write(std::span<const std::uint8_t> bytes) override {
    if (!content_) return Err("file is closed");
    content_->append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return Ok();
  }
  Status Sync() override { return content_ ? Ok() : Status(Err("file is closed")); }
  Status Lock(LockWait) override { return content_ ? Ok() : Status(Err("file is closed")); }
  Status Close() override {
    if (!content_) return Err("file is closed");
    content_.reset();
    return Ok();
  }

 private:
  std::shared_ptr<std::string> content_;
  std::size_t position_ = 0;
};

class MemoryDirectory final : public ProtectedDirectory {
 public:
  MemoryDirectory(std::string path, std::shared_ptr<Contents> files)
      : path_(std::move(path)), files_(std::move(files)) {}

  const std::string& path() const override { return path_; }

  Result<std::unique_ptr<ProtectedFile>> open_protected_file(std::string_view name,
                                                             ProtectedOpenMode mode) override {
    auto it = files_->find(name);
    switch (mode) {
      case ProtectedOpenMode::kRead:
        if (it == files_->end()) return Err("No such file or directory (os error 2)");
        break;
      case ProtectedOpenMode::kCreateNew:
        if (it != files_->end()) return Err("File exists (os error 17)");
        it = files_->emplace(std::string(name), std::make_shared<std::string>()).first;
        break;
      case ProtectedOpenMode::kAppend:
      case ProtectedOpenMode::kLock:
        if (it == files_->end()) {
          it = files_->emplace(std::string(name), std::make_shared<std::string>()).first;
        }
        break;
    }
    return std::unique_ptr<ProtectedFile>(std::make_unique<MemoryFile>(it->second));
  }

  Result<std::unique_ptr<ProtectedFile>> open_protected_file_if_present(
      std::string_view name) override {
    if (!files_->contains(name)) return std::unique_ptr<ProtectedFile>();
    return open_protected_file(name, ProtectedOpenMode::kRead);
  }

  Result<bool> EntryExists(std::string_view name) override { return files_->contains(name); }
  bool Exists(std::string_view name) override { return files_->contains(name); }

  Status Rename(std::string_view from, std::string_view to) override {
    auto it = files_->find(from);
    if (it == files_->end()) return Err("No such file or directory (os error 2)");
    std::shared_ptr<std::string> moved = std::move(it->second);
    files_->erase(it);
    (*files_)[std::string(to)] = std::move(moved);
    return Ok();
  }

  Status Remove(std::string_view name) override {
    auto it = files_->find(name);
    if (it == files_->end()) return Err("No such file or directory (os error 2)");
    files_->erase(it);
    return Ok();
  }

  Status Sync() override { return Ok(); }

 private:
  std::string path_;
  std::shared_ptr<Contents> files_;
};

class MemoryReadableFile final : public ReadableFile {
 public:
  explicit MemoryReadableFile(const MemoryEnv::File& file) : file_(file) {}

  Result<bool> IsRegularFile() override { return file_.regular; }
  Result<std::uint64_t> Size() override {
    return file_.reported_size.value_or(file_.content.size());
  }
  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    const std::size_t left = file_.content.size() - position_;
    const std::size_t n = std::min({buffer.size(), left, std::max<std::size_t>(file_.chunk, 1)});
    if (n > 0) std::memcpy(buffer.data(), file_.content.data() + position_, n);
    position_ += n;
    return n;
  }

 private:
  MemoryEnv::File file_;
  std::size_t position_ = 0;
};

}  // namespace

void MemoryProtectedFiles::Put(const std::string& name, std::string content) {
  (*files_)[name] = std::make_shared<std::string>(std::move(content));
}

std::optional<std::string> MemoryProtectedFiles::Get(const std::string& name) const {
  auto it = files_->find(name);
  if (it == files_->end()) return std::nullopt;
  return *it->second;
}

Status MemoryProtectedFiles::CreateDirectories(const std::string&) { return Ok(); }

Result<std::unique_ptr<ProtectedDirectory>> MemoryProtectedFiles::ensure_state_directory(
    const std::string& path) {
  return std::unique_ptr<ProtectedDirectory>(std::make_unique<MemoryDirectory>(path, files_));
}

Result<std::unique_ptr<ReadableFile>> MemoryEnv::OpenForRead(const std::string& path) {
  auto it = files_.find(path);
  if (it == files_.end()) return Err("No such file or directory (os error 2)");
  return std::unique_ptr<ReadableFile>(std::make_unique<MemoryReadableFile>(it->second));
}

}  // namespace quenlow::fuzzing
