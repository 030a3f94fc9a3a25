#pragma once

// A ProcessLauncher that starts nothing: program files are served from
// memory and every start consumes one scripted child. It records what was
// asked of it, so tests can check the exact command line, that a failed run
// killed and waited for its child, and that the program file stayed open
// until the child was gone.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.h"

namespace quenlow::testing {

struct FakeProgram {
  FakeProgram() = default;
  explicit FakeProgram(std::string content, bool is_regular = true)
      : bytes(std::move(content)), regular(is_regular) {}

  std::string bytes;
  // IsRegularFile's answer for the path.
  bool regular = true;
  bool open_fails = false;
  bool size_fails = false;
  // The size the metadata reports, when it is not bytes.size().
  std::optional<std::uint64_t> reported_size;
  bool read_fails = false;
  // Reads never reach an end (zero bytes forever), like a device.
  bool endless = false;
};

// How one started child behaves.
struct FakeChild {
  bool start_fails = false;
  // TakeOutput gives nullptr.
  bool output_unavailable = false;
  std::string output;
  // The first Read fails.
  bool read_fails = false;
  // The first Read waits this long before it delivers anything.
  std::chrono::milliseconds output_delay{0};
  // After the output, Read blocks until the child is killed or the read is
  // cancelled (a descendant that keeps the output open).
  bool output_stays_open = false;
  // The output stays open even after a kill (a descendant outside the
  // child's group); only a cancelled read ends.
  bool output_survives_kill = false;
  // nullopt: the child runs until it is killed.
  std::optional<std::int64_t> exit_code = 0;
  bool poll_fails = false;
};

// The live state of one started child, shared with the test.
struct FakeChildRecord {
  std::string path;
  // StartOpened: the bytes the open program file held.
  bool opened = false;
  std::string program_bytes;
  ChildCommand command;

  std::mutex mutex;
  bool killed = false;
  bool waited = false;
  bool cancelled = false;
  int polls = 0;
};

class FakeProcessLauncher final : public ProcessLauncher {
 public:
  std::map<std::string, FakeProgram> programs;
  // Consumed one per start; with none left a start fails.
  std::deque<FakeChild> children;

  // Every child started, in order.
  std::vector<std::shared_ptr<FakeChildRecord>> started;
  // Block sizes asked of program files, in order.
  std::vector<std::size_t> program_reads;
  // Program files currently open.
  int open_programs = 0;
  // open_programs at each start.
  std::vector<int> open_programs_at_start;

  bool IsRegularFile(const std::string& path) override;
  Result<std::unique_ptr<ProgramFile>> OpenProgram(const std::string& path) override;
  Result<std::unique_ptr<ChildProcess>> Start(const std::string& path,
                                              const ChildCommand& command) override;
  Result<std::unique_ptr<ChildProcess>> StartOpened(ProgramFile& program,
                                                    const ChildCommand& command) override;

 private:
  Result<std::unique_ptr<ChildProcess>> StartChild(std::shared_ptr<FakeChildRecord> record);
};

}  // namespace quenlow::testing
