#pragma once

// The crash-safe store of the one live AgentState. Generations alternate
// between state-a.json (even) and state-b.json (odd); each commit writes the
// whole state to "<target>.new", flushes it, moves it over the target and
// flushes the directory, so a crash at any moment leaves the previous
// generation intact. One writer per directory holds state.lock; a writer
// whose transaction once failed to commit refuses every later change
// ("fail-closed") until the process ends, so memory never runs ahead of
// disk.
//
// Not thread-safe: one task uses the store at a time.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/secret.h"
#include "platform/env.h"
#include "platform/protected_files.h"
#include "state/agent_state.h"

namespace quenlow {

inline constexpr std::string_view kFailClosedMessage =
    "state writer is fail-closed after an earlier commit failure";

class StateStore {
 public:
  // A change of the live state inside a transaction. It must not touch
  // `generation`; an error undoes it.
  using Change = std::function<Status(AgentState&)>;

  // Loads the newest valid generation of `directory`, which is opened once
  // and kept: every later file of the store is reached through it. With
  // `writer` the store also takes the writer lock and keeps it for its whole
  // life. Failures: the directory check, the lock, "agent is not enrolled"
  // (no generation file) or "no valid supported state generation remains".
  static Result<StateStore> open(ProtectedFiles& files, const std::string& directory, bool writer);

  // The store enrollment builds around its freshly made state, in the
  // directory it has checked and locked. It holds no lock: the enrolling
  // command keeps the one from acquire_writer_lock.
  static StateStore ForEnrollment(std::unique_ptr<ProtectedDirectory> directory, AgentState state);

  StateStore(StateStore&&) = default;
  StateStore& operator=(StateStore&&) = default;
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  const AgentState& state() const { return state_; }
  // The directory's path (for messages and the log path) and its handle.
  const std::string& directory() const { return directory_->path(); }
  ProtectedDirectory& protected_directory() { return *directory_; }
  bool fail_closed() const { return fail_closed_; }

  // Writes the next generation of the live state. The generation is raised
  // before anything is written and is not lowered again on failure (that is
  // the transaction's job). Refused on a store opened for reading and on a
  // fail-closed store.
  Status commit();

  // Enrollment's first commit: ensure_no_state, then commit. When the
  // commit fails, the generation file and its temporary are removed (best
  // effort), so a failed enrollment leaves no state file behind.
  Status commit_first_generation();

  // Snapshot, change, commit. A failing change restores the snapshot and
  // returns its error; a failing commit restores the snapshot, makes the
  // store fail-closed and returns the commit's error.
  Status transact(const Change& change);

  // The monotonic wall clock: when `now` is not later than max_seen_unix_ms
  // that value comes back without a write; otherwise a transaction stores
  // `now` and returns it. A fail-closed store refuses either way.
  Result<UnixMillis> advance_wall_clock(UnixMillis now);

 private:
  StateStore(std::unique_ptr<ProtectedDirectory> directory, std::unique_ptr<ProtectedFile> lock,
             AgentState state, bool writable, std::size_t last_text_size);

  std::unique_ptr<ProtectedDirectory> directory_;
  std::unique_ptr<ProtectedFile> lock_;
  AgentState state_;
  bool fail_closed_ = false;
  bool writable_;
  // The size of the newest generation's text (0 before the first), from
  // which the next commit sizes its buffer.
  std::size_t last_text_size_;
  // The storage commits encode into, kept between commits; the text in it
  // is wiped as soon as it has been written.
  SecretString commit_text_;
};

}  // namespace quenlow
