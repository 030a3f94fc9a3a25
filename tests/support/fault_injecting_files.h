#pragma once

// A ProtectedFiles wrapper for crash and fault tests. It passes every call
// (of the files, of the directories they open and of the files opened in
// those) to the real implementation, and
// - fails chosen calls with an operating-system error (EIO, ENOSPC, ...),
//   optionally after writing part of the data (a torn write);
// - keeps a model of what is durable in one tracked directory (file content
//   after a file sync, names after a directory sync) and can cut the power:
//   the directory is rewritten to hold only what had reached stable storage.

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/protected_files.h"

namespace quenlow::testing {

enum class FileOp {
  kCreateDirectories,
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
  // The fault stays: this call and every later call of the same kind fail
  // alike (a full disk stays full); other calls go through.
  bool later_matching_calls_fail = false;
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
  // Called once, just before the plan's first fault is returned (and before
  // a torn write writes anything): the moment to look at what the disk held.
  void SetBeforeFault(std::function<void()> hook) { before_fault_ = std::move(hook); }

  // Every call made (except Exists and path, which cannot fail), oldest
  // first.
  const std::vector<FileOp>& calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }

  // Starts the durability model for `directory`: what is there now counts as
  // durable.
  void TrackDirectory(const std::string& directory);
  // Rewrites the tracked directory to its durable image. Open files of the
  // directory must be closed first.
  void CutPower(PowerCutMode mode, std::uint32_t seed = 1);

  Status CreateDirectories(const std::string& path) override;
  Result<std::unique_ptr<ProtectedDirectory>> ensure_state_directory(
      const std::string& path) override;

 private:
  friend class FaultInjectingFile;
  friend class FaultInjectingDirectory;

  // Counts the call; returns the injected error, if any. `half_write` is set
  // when the failing call is a write that should first write half.
  std::optional<Error> Intercept(FileOp op, bool* half_write = nullptr);

  // Model: file identities by name in the tracked directory. Directories
  // ask at each call, so a directory opened before TrackDirectory counts
  // once it is tracked.
  bool IsTracked(const std::string& directory) const;
  std::unique_ptr<ProtectedFile> Wrap(bool tracked, std::string_view name,
                                      std::unique_ptr<ProtectedFile> file);
  int IdOfName(const std::string& name) const;
  void NoteFileSynced(int id);
  void NoteRenamed(const std::string& from, const std::string& to);
  void NoteRemoved(const std::string& name);
  void NoteDirectorySynced();
  std::string CurrentContentOf(int id) const;

  ProtectedFiles& inner_;
  std::optional<FaultPlan> plan_;
  int matching_calls_ = 0;
  bool fault_injected_ = false;
  bool machine_gone_ = false;
  int gone_code_ = EIO;
  std::function<void()> before_fault_;
  std::vector<FileOp> calls_;

  std::optional<std::string> tracked_;
  int next_id_ = 1;
  std::map<std::string, int> current_names_;
  std::map<std::string, int> durable_names_;
  std::map<int, std::string> durable_content_;  // absent: never synced
};

}  // namespace quenlow::testing
