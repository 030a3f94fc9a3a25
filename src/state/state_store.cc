#include "state/state_store.h"

#include <limits>
#include <optional>

#include "state/agent_state_codec.h"
#include "state/state_directory.h"

namespace quenlow {
namespace {

// Reads and decodes one generation file. Why a file is not valid is never
// reported: it is simply not a candidate.
Result<AgentState> ReadGeneration(ProtectedFiles& files, const std::string& path) {
  ASSIGN_OR_RETURN(std::unique_ptr<ProtectedFile> file,
                   files.open_protected_file(path, ProtectedOpenMode::kRead));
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

}  // namespace

StateStore::StateStore(ProtectedFiles& files, std::unique_ptr<ProtectedFile> lock,
                       std::string directory, AgentState state, bool writable)
    : files_(&files),
      lock_(std::move(lock)),
      directory_(std::move(directory)),
      state_(std::move(state)),
      writable_(writable) {}

Result<StateStore> StateStore::open(ProtectedFiles& files, std::string directory, bool writer) {
  RETURN_IF_ERROR(files.ensure_state_directory(directory));
  std::unique_ptr<ProtectedFile> lock;
  if (writer) {
    ASSIGN_OR_RETURN(lock, acquire_writer_lock(files, directory));
  }

  bool generation_file_existed = false;
  std::optional<AgentState> newest;
  for (std::string_view name : {kStateFileA, kStateFileB}) {
    std::string path = StatePath(directory, name);
    if (!files.Exists(path)) continue;
    generation_file_existed = true;
    Result<AgentState> candidate = ReadGeneration(files, path);
    if (!candidate.has_value()) continue;
    // On equal generations the later name (state-b.json) wins.
    if (!newest || candidate->generation >= newest->generation) newest = std::move(*candidate);
  }
  if (!newest) {
    if (!generation_file_existed) return Err("agent is not enrolled");
    return Err("no valid supported state generation remains");
  }
  return StateStore(files, std::move(lock), std::move(directory), std::move(*newest), writer);
}

StateStore StateStore::ForEnrollment(ProtectedFiles& files, std::string directory,
                                     AgentState state) {
  return StateStore(files, nullptr, std::move(directory), std::move(state), true);
}

Status StateStore::commit() {
  if (!writable_) return Err("state store is open for reading only");
  if (fail_closed_) return Err(std::string(kFailClosedMessage));
  const std::uint64_t previous = state_.generation;
  if (previous == std::numeric_limits<std::uint64_t>::max()) {
    return Err("state generation exhausted");
  }
  state_.generation = previous + 1;

  // Each file keeps generations of one parity, so the file that holds the
  // newest generation is never the one being replaced.
  const std::string target = StatePath(directory_, previous % 2 == 0 ? kStateFileB : kStateFileA);
  const std::string temporary = target + std::string(kTemporarySuffix);

  SecretString text = EncodeAgentState(state_);
  if (text.size() > kStateFileLimit) return Err("state exceeds the safety limit");

  ASSIGN_OR_RETURN(std::unique_ptr<ProtectedFile> file,
                   files_->open_protected_file(temporary, ProtectedOpenMode::kReplace));
  RETURN_IF_ERROR(file->Write(text.bytes()));
  RETURN_IF_ERROR(file->Sync());
  RETURN_IF_ERROR(file->Close());
  text.Wipe();
  RETURN_IF_ERROR(files_->Rename(temporary, target));
  return files_->SyncDirectory(directory_);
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
  if (now <= state_.max_seen_unix_ms) return state_.max_seen_unix_ms;
  RETURN_IF_ERROR(transact([now](AgentState& state) {
    state.max_seen_unix_ms = now;
    return Ok();
  }));
  return now;
}

}  // namespace quenlow
