#pragma once

// A ProtectedFiles wrapper for crash and fault tests. It passes every call
// to the real implementation, and
// - fails chosen calls with an operating-system error (EIO, ENOSPC, ...),
//   optionally after writing part of the data (a torn write);
// - keeps a model of what is durable in one tracked directory (file content
//   after a file sync, names after a directory sync) and can cut the power:
//   the directory is rewritten to hold only what had reached stable storage.

#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/protected_files.h"

namespace quenlow::testing {

enum class FileOp {
  kEnsureDirectory,
  kOpen,
  kSize,
  kRead,
  kWrite,
  kSync,
  kLock,
  kClose,
  kEntryExists,
  kRename,
  kRemove,
  kSyncDirectory,
};

const char* FileOpName(FileOp op);

struct FaultPlan {
  std::optional<FileOp> op;  // the kind of call to fail; nullopt: any call
  int nth = 1;               // 1-based, among the matching calls since the plan was set
  int error_code = EIO;
  bool every_later_call = false;  // the machine is gone: this call and all after fail
  bool write_half_first = false;  // a failing write first writes half of its bytes
};

enum class PowerCutMode {
  kLoseUnsynced,        // unsynced data is gone: files hold what was last synced
  kKeepUnsyncedPrefix,  // a random prefix of unsynced data reached the disk
};

class FaultInjectingFiles final : public ProtectedFiles {
 public:
  explicit FaultInjectingFiles(ProtectedFiles& inner) : inner_(inner) {}

  // Replaces the plan and restarts the call counting.
  void SetPlan(FaultPlan plan);
  void ClearPlan();
  // Whether the plan's fault has been injected.
  bool fault_injected() const { return fault_injected_; }

  // Every call made (except Exists, which cannot fail), oldest first.
  const std::vector<FileOp>& calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

  // Starts the durability model for `directory`: what is there now counts as
  // durable.
  void TrackDirectory(const std::string& directory);
  // Rewrites the tracked directory to its durable image. Open files of the
  // directory must be closed first.
  void CutPower(PowerCutMode mode, std::uint32_t seed = 1);

  Status ensure_state_directory(const std::string& directory) override;
  Result<std::unique_ptr<ProtectedFile>> open_protected_file(const std::string& path,
                                                             ProtectedOpenMode mode) override;
  Result<std::unique_ptr<ProtectedFile>> open_protected_file_if_present(
      const std::string& path) override;
  Result<bool> EntryExists(const std::string& path) override;
  bool Exists(const std::string& path) override;
  Status Rename(const std::string& from, const std::string& to) override;
  Status Remove(const std::string& path) override;
  Status SyncDirectory(const std::string& directory) override;

 private:
  friend class FaultInjectingFile;

  // Counts the call; returns the injected error, if any. `half_write` is set
  // when the failing call is a write that should first write half.
  std::optional<Error> Intercept(FileOp op, bool* half_write = nullptr);

  std::unique_ptr<ProtectedFile> Wrap(const std::string& path, std::unique_ptr<ProtectedFile> file);

  // Model: file identities by name in the tracked directory.
  std::optional<std::string> TrackedName(const std::string& path) const;
  int IdOfName(const std::string& name) const;
  void NoteFileSynced(int id);
  std::string CurrentContentOf(int id) const;

  ProtectedFiles& inner_;
  std::optional<FaultPlan> plan_;
  int matching_calls_ = 0;
  bool fault_injected_ = false;
  bool machine_gone_ = false;
  int gone_code_ = EIO;
  std::vector<FileOp> calls_;

  std::optional<std::string> tracked_;
  int next_id_ = 1;
  std::map<std::string, int> current_names_;
  std::map<std::string, int> durable_names_;
  std::map<int, std::string> durable_content_;  // absent: never synced
};

}  // namespace quenlow::testing
