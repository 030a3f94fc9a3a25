#include "state/state_store.h"

#include <limits>
#include <optional>

#include "state/agent_state_codec.h"
#include "state/state_directory.h"

namespace quenlow {
namespace {

// Reads and decodes one generation file. Why a file is not valid is never
// reported: it is simply not a candidate.
Result<AgentState> ReadGeneration(ProtectedDirectory& directory, std::string_view name) {
  ASSIGN_OR_RETURN(std::unique_ptr<ProtectedFile> file,
                   directory.open_protected_file(name, ProtectedOpenMode::kRead));
  ASSIGN_OR_RETURN(std::uint64_t size, file->Size());
  if (size > kStateFileLimit) return Err("state file exceeds the safety limit");

  // One byte of room past the reported size tells a file that grew since.
  SecretString text(static_cast<std::size_t>(size) + 1);
  std::size_t filled = 0;
  for (;;) {
    auto* free_space = reinterpret_cast<std::uint8_t*>(text.data()) + filled;
    ASSIGN_OR_RETURN(std::size_t n, file->Read({free_space, text.size() - filled}));
    if (n == 0) break;
    filled += n;
    if (filled == text.size()) {
      if (filled > kStateFileLimit) return Err("state file exceeds the safety limit");
      text.resize(std::min<std::size_t>(kStateFileLimit + 1, filled * 2));
    }
  }
  file.reset();
  ASSIGN_OR_RETURN(AgentState state, DecodeAgentState(text.view().substr(0, filled)));
  if (state.protocol_version != kStateProtocolVersion) {
    return Err("unsupported state protocol version");
  }
  return state;
}

// The file that receives the generation after `previous`: each file keeps
// generations of one parity, so the file that holds the newest generation
// is never the one being replaced.
std::string_view TargetAfter(std::uint64_t previous) {
  return previous % 2 == 0 ? kStateFileB : kStateFileA;
}

std::string TemporaryOf(std::string_view target) {
  return std::string(target) + std::string(kTemporarySuffix);
}

}  // namespace

StateStore::StateStore(std::unique_ptr<ProtectedDirectory> directory,
                       std::unique_ptr<ProtectedFile> lock, AgentState state, bool writable)
    : directory_(std::move(directory)),
      lock_(std::move(lock)),
      state_(std::move(state)),
      writable_(writable) {}

Result<StateStore> StateStore::open(ProtectedFiles& files, const std::string& directory_path,
                                    bool writer) {
  ASSIGN_OR_RETURN(std::unique_ptr<ProtectedDirectory> directory,
                   files.ensure_state_directory(directory_path));
  std::unique_ptr<ProtectedFile> lock;
  if (writer) {
    ASSIGN_OR_RETURN(lock, acquire_writer_lock(*directory));
  }

  bool generation_file_existed = false;
  std::optional<AgentState> newest;
  for (std::string_view name : {kStateFileA, kStateFileB}) {
    if (!directory->Exists(name)) continue;
    generation_file_existed = true;
    Result<AgentState> candidate = ReadGeneration(*directory, name);
    if (!candidate.has_value()) continue;
    // On equal generations the later name (state-b.json) wins.
    if (!newest || candidate->generation >= newest->generation) newest = std::move(*candidate);
  }
  if (!newest) {
    if (!generation_file_existed) return Err("agent is not enrolled");
    return Err("no valid supported state generation remains");
  }
  return StateStore(std::move(directory), std::move(lock), std::move(*newest), writer);
}

StateStore StateStore::ForEnrollment(std::unique_ptr<ProtectedDirectory> directory,
                                     AgentState state) {
  return StateStore(std::move(directory), nullptr, std::move(state), true);
}

Status StateStore::commit() {
  if (!writable_) return Err("state store is open for reading only");
  if (fail_closed_) return Err(std::string(kFailClosedMessage));
  const std::uint64_t previous = state_.generation;
  if (previous == std::numeric_limits<std::uint64_t>::max()) {
    return Err("state generation exhausted");
  }
  state_.generation = previous + 1;

  const std::string target(TargetAfter(previous));
  const std::string temporary = TemporaryOf(target);

  // The encoder refuses a state it could not read back: a generation that
  // cannot be loaded must never replace one that can.
  ASSIGN_OR_RETURN(SecretString text, EncodeAgentState(state_));
  if (text.size() > kStateFileLimit) return Err("state exceeds the safety limit");

  // A leftover temporary (from a crash, or planted) is never reused: the
  // new one is created exclusively, so no one else can hold it open or own
  // it.
  ASSIGN_OR_RETURN(bool leftover, directory_->EntryExists(temporary));
  if (leftover) RETURN_IF_ERROR(directory_->Remove(temporary));
  ASSIGN_OR_RETURN(std::unique_ptr<ProtectedFile> file,
                   directory_->open_protected_file(temporary, ProtectedOpenMode::kCreateNew));
  RETURN_IF_ERROR(file->Write(text.bytes()));
  RETURN_IF_ERROR(file->Sync());
  RETURN_IF_ERROR(file->Close());
  text.Wipe();
  RETURN_IF_ERROR(directory_->Rename(temporary, target));
  return directory_->Sync();
}

Status StateStore::commit_first_generation() {
  RETURN_IF_ERROR(ensure_no_state(*directory_));
  const std::uint64_t previous = state_.generation;
  Status committed = commit();
  if (committed.has_value()) return Ok();

  // The names were checked free just above, under the writer lock, so
  // whatever stands there now is this commit's. Failures here change
  // nothing about the error the caller reports.
  const std::string target(TargetAfter(previous));
  for (const std::string& name : {target, TemporaryOf(target)}) {
    Result<bool> exists = directory_->EntryExists(name);
    if (exists.has_value() && *exists) (void)directory_->Remove(name);
  }
  (void)directory_->Sync();
  return committed;
}

Status StateStore::transact(const Change& change) {
  if (!writable_) return Err("state store is open for reading only");
  if (fail_closed_) return Err(std::string(kFailClosedMessage));
  AgentState snapshot = state_;
  bool committing = false;
  try {
    Status changed = change(state_);
    if (!changed.has_value()) {
      state_ = std::move(snapshot);
      return changed;
    }
    committing = true;
    Status committed = commit();
    if (!committed.has_value()) {
      state_ = std::move(snapshot);
      fail_closed_ = true;
      return committed;
    }
    return Ok();
  } catch (...) {
    // Lack of memory: memory must still match the disk.
    state_ = std::move(snapshot);
    if (committing) fail_closed_ = true;
    throw;
  }
}

Result<UnixMillis> StateStore::advance_wall_clock(UnixMillis now) {
  // Also without a write: callers take success to mean that this cycle may
  // change the state (run jobs, renew).
  if (fail_closed_) return Err(std::string(kFailClosedMessage));
  if (now <= state_.max_seen_unix_ms) return state_.max_seen_unix_ms;
  RETURN_IF_ERROR(transact([now](AgentState& state) {
    state.max_seen_unix_ms = now;
    return Ok();
  }));
  return now;
}

}  // namespace quenlow
