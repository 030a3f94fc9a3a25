#include "state/state_store.h"

#include <limits>
#include <optional>

#include "state/agent_state_codec.h"
#include "state/state_directory.h"

namespace quenlow {
namespace {

// Room a commit's text gets past the size of the last generation, for the
// state to grow without a second allocation.
constexpr std::size_t CommitTextRoom(std::size_t last_size) { return last_size / 8 + 4096; }

// Wipes a commit's text on every way out, keeping its storage for the next
// commit.
class CommitTextWipe {
 public:
  explicit CommitTextWipe(SecretString& text) : text_(text) {}
  ~CommitTextWipe() { Wipe(); }
  CommitTextWipe(const CommitTextWipe&) = delete;
  CommitTextWipe& operator=(const CommitTextWipe&) = delete;

  void Wipe() {
    SecureWipe(text_.data(), text_.size());
    text_.resize(0);
  }

 private:
  SecretString& text_;
};

struct Generation {
  AgentState state;
  std::size_t text_size;
};

// Reads and decodes one generation file. Why a file is not valid is never
// reported: it is simply not a candidate.
Result<Generation> ReadGeneration(ProtectedDirectory& directory, std::string_view name) {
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
  return Generation{std::move(state), filled};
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
                       std::unique_ptr<ProtectedFile> lock, AgentState state, bool writable,
                       std::size_t last_text_size)
    : directory_(std::move(directory)),
      lock_(std::move(lock)),
      state_(std::move(state)),
      writable_(writable),
      last_text_size_(last_text_size) {}

Result<StateStore> StateStore::open(ProtectedFiles& files, const std::string& directory_path,
                                    bool writer) {
  ASSIGN_OR_RETURN(std::unique_ptr<ProtectedDirectory> directory,
                   files.ensure_state_directory(directory_path));
  std::unique_ptr<ProtectedFile> lock;
  if (writer) {
    ASSIGN_OR_RETURN(lock, acquire_writer_lock(*directory));
  }

  bool generation_file_existed = false;
  std::optional<Generation> newest;
  for (std::string_view name : {kStateFileA, kStateFileB}) {
    if (!directory->Exists(name)) continue;
    generation_file_existed = true;
    Result<Generation> candidate = ReadGeneration(*directory, name);
    if (!candidate.has_value()) continue;
    // On equal generations the later name (state-b.json) wins.
    if (!newest || candidate->state.generation >= newest->state.generation) {
      newest = std::move(*candidate);
    }
  }
  if (!newest) {
    if (!generation_file_existed) return Err("agent is not enrolled");
    return Err("no valid supported state generation remains");
  }
  return StateStore(std::move(directory), std::move(lock), std::move(newest->state), writer,
                    newest->text_size);
}

StateStore StateStore::ForEnrollment(std::unique_ptr<ProtectedDirectory> directory,
                                     AgentState state) {
  return StateStore(std::move(directory), nullptr, std::move(state), true, 0);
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

  // One buffer serves every commit, sized from the last generation: a large
  // state is then encoded without being copied from buffer to ever larger
  // buffer, and into pages that are already mapped. A buffer left far too
  // large by a state that has since shrunk is given back.
  const std::size_t wanted = last_text_size_ + CommitTextRoom(last_text_size_);
  if (commit_text_.capacity() > 2 * wanted) commit_text_.Wipe();
  commit_text_.reserve(wanted);
  CommitTextWipe text_wipe(commit_text_);

  // The encoder refuses a state it could not read back: a generation that
  // cannot be loaded must never replace one that can.
  RETURN_IF_ERROR(EncodeAgentStateInto(state_, commit_text_));
  last_text_size_ = commit_text_.size();
  if (commit_text_.size() > kStateFileLimit) return Err("state exceeds the safety limit");

  // A leftover temporary (from a crash, or planted) is never reused: the
  // new one is created exclusively, so no one else can hold it open or own
  // it.
  ASSIGN_OR_RETURN(bool leftover, directory_->EntryExists(temporary));
  if (leftover) RETURN_IF_ERROR(directory_->Remove(temporary));
  ASSIGN_OR_RETURN(std::unique_ptr<ProtectedFile> file,
                   directory_->open_protected_file(temporary, ProtectedOpenMode::kCreateNew));
  RETURN_IF_ERROR(file->Write(commit_text_.bytes()));
  RETURN_IF_ERROR(file->Sync());
  RETURN_IF_ERROR(file->Close());
  text_wipe.Wipe();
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
