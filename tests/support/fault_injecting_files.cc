#include "support/fault_injecting_files.h"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/env.h"

namespace quenlow::testing {
namespace fs = std::filesystem;

namespace {

// The same directory however it was spelt ("d", "d/", "d/.").
std::string NormalPath(const std::string& path) {
  std::string text = fs::path(path).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

std::string ReadFileOrEmpty(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

const char* FileOpName(FileOp op) {
  switch (op) {
    case FileOp::kCreateDirectories:
      return "create_directories";
    case FileOp::kEnsureDirectory:
      return "ensure_directory";
    case FileOp::kOpen:
      return "open";
    case FileOp::kSize:
      return "size";
    case FileOp::kRead:
      return "read";
    case FileOp::kWrite:
      return "write";
    case FileOp::kSync:
      return "fsync";
    case FileOp::kLock:
      return "lock";
    case FileOp::kClose:
      return "close";
    case FileOp::kEntryExists:
      return "entry_exists";
    case FileOp::kRename:
      return "rename";
    case FileOp::kRemove:
      return "remove";
    case FileOp::kSyncDirectory:
      return "directory_fsync";
  }
  return "?";
}

class FaultInjectingFile final : public ProtectedFile {
 public:
  FaultInjectingFile(FaultInjectingFiles& owner, std::unique_ptr<ProtectedFile> inner, int id)
      : owner_(owner), inner_(std::move(inner)), id_(id) {}

  Result<std::uint64_t> Size() override {
    if (auto fault = owner_.Intercept(FileOp::kSize)) return *fault;
    return inner_->Size();
  }

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    if (auto fault = owner_.Intercept(FileOp::kRead)) return *fault;
    return inner_->Read(buffer);
  }

  Status Write(std::span<const std::uint8_t> bytes) override {
    bool half = false;
    if (auto fault = owner_.Intercept(FileOp::kWrite, &half)) {
      if (half) (void)inner_->Write(bytes.first(bytes.size() / 2));
      return *fault;
    }
    return inner_->Write(bytes);
  }

  Status Sync() override {
    if (auto fault = owner_.Intercept(FileOp::kSync)) return *fault;
    RETURN_IF_ERROR(inner_->Sync());
    if (id_ != 0) owner_.NoteFileSynced(id_);
    return Ok();
  }

  Status Lock(LockWait wait) override {
    if (auto fault = owner_.Intercept(FileOp::kLock)) return *fault;
    return inner_->Lock(wait);
  }

  Status Close() override {
    if (auto fault = owner_.Intercept(FileOp::kClose)) {
      (void)inner_->Close();  // the descriptor is gone either way
      return *fault;
    }
    return inner_->Close();
  }

 private:
  FaultInjectingFiles& owner_;
  std::unique_ptr<ProtectedFile> inner_;
  int id_;
};

class FaultInjectingDirectory final : public ProtectedDirectory {
 public:
  FaultInjectingDirectory(FaultInjectingFiles& owner, std::unique_ptr<ProtectedDirectory> inner)
      : owner_(owner), inner_(std::move(inner)) {}

  const std::string& path() const override { return inner_->path(); }

  Result<std::unique_ptr<ProtectedFile>> open_protected_file(std::string_view name,
                                                             ProtectedOpenMode mode) override {
    if (auto fault = owner_.Intercept(FileOp::kOpen)) return *fault;
    ASSIGN_OR_RETURN(std::unique_ptr<ProtectedFile> file, inner_->open_protected_file(name, mode));
    return owner_.Wrap(Tracked(), name, std::move(file));
  }

  Result<std::unique_ptr<ProtectedFile>> open_protected_file_if_present(
      std::string_view name) override {
    if (auto fault = owner_.Intercept(FileOp::kOpen)) return *fault;
    ASSIGN_OR_RETURN(std::unique_ptr<ProtectedFile> file,
                     inner_->open_protected_file_if_present(name));
    if (file == nullptr) return file;
    return owner_.Wrap(Tracked(), name, std::move(file));
  }

  Result<bool> EntryExists(std::string_view name) override {
    if (auto fault = owner_.Intercept(FileOp::kEntryExists)) return *fault;
    return inner_->EntryExists(name);
  }

  bool Exists(std::string_view name) override { return inner_->Exists(name); }

  Status Rename(std::string_view from, std::string_view to) override {
    if (auto fault = owner_.Intercept(FileOp::kRename)) return *fault;
    RETURN_IF_ERROR(inner_->Rename(from, to));
    if (Tracked()) owner_.NoteRenamed(std::string(from), std::string(to));
    return Ok();
  }

  Status Remove(std::string_view name) override {
    if (auto fault = owner_.Intercept(FileOp::kRemove)) return *fault;
    RETURN_IF_ERROR(inner_->Remove(name));
    if (Tracked()) owner_.NoteRemoved(std::string(name));
    return Ok();
  }

  Status Sync() override {
    if (auto fault = owner_.Intercept(FileOp::kSyncDirectory)) return *fault;
    RETURN_IF_ERROR(inner_->Sync());
    if (Tracked()) owner_.NoteDirectorySynced();
    return Ok();
  }

 private:
  bool Tracked() const { return owner_.IsTracked(inner_->path()); }

  FaultInjectingFiles& owner_;
  std::unique_ptr<ProtectedDirectory> inner_;
};

void FaultInjectingFiles::SetPlan(FaultPlan plan) {
  plan_ = plan;
  matching_calls_ = 0;
  fault_injected_ = false;
  machine_gone_ = false;
}

void FaultInjectingFiles::ClearPlan() {
  plan_.reset();
  machine_gone_ = false;
}

std::optional<Error> FaultInjectingFiles::Intercept(FileOp op, bool* half_write) {
  calls_.push_back(op);
  if (machine_gone_) return Err(OsErrorText(gone_code_));
  if (!plan_) return std::nullopt;
  if (plan_->op && *plan_->op != op) return std::nullopt;
  if (fault_injected_) {
    if (!plan_->later_matching_calls_fail) return std::nullopt;
  } else {
    if (++matching_calls_ != plan_->nth) return std::nullopt;
    if (before_fault_) before_fault_();
    fault_injected_ = true;
    if (plan_->every_later_call) {
      machine_gone_ = true;
      gone_code_ = plan_->error_code;
    }
  }
  if (half_write != nullptr) *half_write = plan_->write_half_first;
  return Err(OsErrorText(plan_->error_code));
}

void FaultInjectingFiles::TrackDirectory(const std::string& directory) {
  tracked_ = NormalPath(directory);
  current_names_.clear();
  durable_content_.clear();
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    int id = next_id_++;
    current_names_[entry.path().filename().string()] = id;
    durable_content_[id] = ReadFileOrEmpty(entry.path());
  }
  durable_names_ = current_names_;
}

bool FaultInjectingFiles::IsTracked(const std::string& directory) const {
  return tracked_ && NormalPath(directory) == *tracked_;
}

int FaultInjectingFiles::IdOfName(const std::string& name) const {
  auto it = current_names_.find(name);
  return it == current_names_.end() ? 0 : it->second;
}

std::string FaultInjectingFiles::CurrentContentOf(int id) const {
  for (const auto& [name, file_id] : current_names_) {
    if (file_id == id) return ReadFileOrEmpty(fs::path(*tracked_) / name);
  }
  auto durable = durable_content_.find(id);
  return durable == durable_content_.end() ? std::string() : durable->second;
}

void FaultInjectingFiles::NoteFileSynced(int id) { durable_content_[id] = CurrentContentOf(id); }

void FaultInjectingFiles::CutPower(PowerCutMode mode, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::map<std::string, std::string> image;
  for (const auto& [name, id] : durable_names_) {
    auto durable = durable_content_.find(id);
    std::string content = durable == durable_content_.end() ? std::string() : durable->second;
    if (mode == PowerCutMode::kKeepUnsyncedPrefix) {
      std::string current = CurrentContentOf(id);
      if (current != content) {
        std::uniform_int_distribution<std::size_t> length(0, current.size());
        content = current.substr(0, length(random));
      }
    }
    image[name] = std::move(content);
  }
  std::set<std::string> names;
  for (const auto& [name, id] : current_names_) names.insert(name);
  for (const auto& [name, id] : durable_names_) names.insert(name);
  for (const auto& name : names) fs::remove(fs::path(*tracked_) / name);

  current_names_.clear();
  durable_content_.clear();
  for (const auto& [name, content] : image) {
    fs::path path = fs::path(*tracked_) / name;
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    int id = next_id_++;
    current_names_[name] = id;
    durable_content_[id] = content;
  }
  durable_names_ = current_names_;
  plan_.reset();
  machine_gone_ = false;
}

Status FaultInjectingFiles::CreateDirectories(const std::string& path) {
  if (auto fault = Intercept(FileOp::kCreateDirectories)) return *fault;
  return inner_.CreateDirectories(path);
}

Result<std::unique_ptr<ProtectedDirectory>> FaultInjectingFiles::ensure_state_directory(
    const std::string& path) {
  if (auto fault = Intercept(FileOp::kEnsureDirectory)) return *fault;
  ASSIGN_OR_RETURN(std::unique_ptr<ProtectedDirectory> directory,
                   inner_.ensure_state_directory(path));
  return std::unique_ptr<ProtectedDirectory>(
      new FaultInjectingDirectory(*this, std::move(directory)));
}

std::unique_ptr<ProtectedFile> FaultInjectingFiles::Wrap(bool tracked, std::string_view name,
                                                         std::unique_ptr<ProtectedFile> file) {
  int id = 0;
  if (tracked) {
    const std::string key(name);
    id = IdOfName(key);
    if (id == 0) {  // created by this open
      id = next_id_++;
      current_names_[key] = id;
    }
  }
  return std::unique_ptr<ProtectedFile>(new FaultInjectingFile(*this, std::move(file), id));
}

void FaultInjectingFiles::NoteRenamed(const std::string& from, const std::string& to) {
  int id = IdOfName(from);
  current_names_.erase(from);
  if (id != 0) current_names_[to] = id;
}

void FaultInjectingFiles::NoteRemoved(const std::string& name) { current_names_.erase(name); }

void FaultInjectingFiles::NoteDirectorySynced() { durable_names_ = current_names_; }

}  // namespace quenlow::testing
