#include "support/fake_process_launcher.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>

namespace quenlow::testing {
namespace {

constexpr std::int64_t kKilledExitCode = -9;

class FakeProgramFile final : public ProgramFile {
 public:
  FakeProgramFile(std::string path, FakeProgram program, FakeProcessLauncher& launcher)
      : path_(std::move(path)), program_(std::move(program)), launcher_(launcher) {
    ++launcher_.open_programs;
  }
  ~FakeProgramFile() override { --launcher_.open_programs; }

  const std::string& path() const override { return path_; }

  Result<std::uint64_t> Size() override {
    if (program_.size_fails) return Err("simulated metadata failure");
    return program_.reported_size.value_or(program_.bytes.size());
  }

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    launcher_.program_reads.push_back(buffer.size());
    if (program_.read_fails) return Err("simulated read failure");
    if (program_.endless) {
      std::fill(buffer.begin(), buffer.end(), 0);
      return buffer.size();
    }
    std::size_t n = std::min(buffer.size(), program_.bytes.size() - position_);
    std::memcpy(buffer.data(), program_.bytes.data() + position_, n);
    position_ += n;
    return n;
  }

  const std::string& bytes() const { return program_.bytes; }

 private:
  std::string path_;
  FakeProgram program_;
  FakeProcessLauncher& launcher_;
  std::size_t position_ = 0;
};

// Shared between the child object and its output, which another thread
// reads.
struct FakeChildState {
  FakeChild script;
  std::shared_ptr<FakeChildRecord> record;
  std::condition_variable changed;
};

class FakeOutput final : public ChildOutput {
 public:
  explicit FakeOutput(std::shared_ptr<FakeChildState> state) : state_(std::move(state)) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    FakeChildRecord& record = *state_->record;
    std::unique_lock lock(record.mutex);
    const FakeChild& script = state_->script;
    auto closed_by_kill = [&] { return record.killed && !script.output_survives_kill; };
    if (first_read_) {
      first_read_ = false;
      if (script.read_fails) return Err("simulated read failure");
      state_->changed.wait_for(lock, script.output_delay,
                               [&] { return closed_by_kill() || record.cancelled; });
    }
    if (record.cancelled) return Err(std::string(kChildOutputCancelledMessage));
    if (closed_by_kill()) return 0;
    if (position_ < script.output.size()) {
      std::size_t n = std::min(buffer.size(), script.output.size() - position_);
      std::memcpy(buffer.data(), script.output.data() + position_, n);
      position_ += n;
      return n;
    }
    if (script.output_stays_open || script.output_survives_kill || !script.exit_code.has_value()) {
      state_->changed.wait(lock, [&] { return closed_by_kill() || record.cancelled; });
      if (record.cancelled) return Err(std::string(kChildOutputCancelledMessage));
    }
    return 0;
  }

  void Cancel() override {
    std::lock_guard lock(state_->record->mutex);
    state_->record->cancelled = true;
    state_->changed.notify_all();
  }

 private:
  std::shared_ptr<FakeChildState> state_;
  bool first_read_ = true;
  std::size_t position_ = 0;
};

class FakeChildProcess final : public ChildProcess {
 public:
  explicit FakeChildProcess(std::shared_ptr<FakeChildState> state) : state_(std::move(state)) {}

  std::unique_ptr<ChildOutput> TakeOutput() override {
    if (state_->script.output_unavailable || output_taken_) return nullptr;
    output_taken_ = true;
    return std::make_unique<FakeOutput>(state_);
  }

  Result<std::optional<ChildExit>> PollExit() override {
    FakeChildRecord& record = *state_->record;
    std::lock_guard lock(record.mutex);
    ++record.polls;
    if (state_->script.poll_fails) return Err("simulated poll failure");
    if (record.killed) return std::optional<ChildExit>(ChildExit{kKilledExitCode});
    if (!state_->script.exit_code.has_value()) return std::optional<ChildExit>();
    return std::optional<ChildExit>(ChildExit{*state_->script.exit_code});
  }

  Status Kill() override {
    std::lock_guard lock(state_->record->mutex);
    state_->record->killed = true;
    state_->changed.notify_all();
    return Ok();
  }

  Result<ChildExit> Wait() override {
    std::lock_guard lock(state_->record->mutex);
    if (!state_->record->killed && !state_->script.exit_code.has_value()) {
      return Err("the fake child would never end: it was waited for without a kill");
    }
    state_->record->waited = true;
    if (state_->record->killed) return ChildExit{kKilledExitCode};
    return ChildExit{*state_->script.exit_code};
  }

 private:
  std::shared_ptr<FakeChildState> state_;
  bool output_taken_ = false;
};

}  // namespace

bool FakeProcessLauncher::IsRegularFile(const std::string& path) {
  auto found = programs.find(path);
  return found != programs.end() && found->second.regular;
}

Result<std::unique_ptr<ProgramFile>> FakeProcessLauncher::OpenProgram(const std::string& path) {
  auto found = programs.find(path);
  if (found == programs.end()) return Err("No such file or directory (os error 2)");
  if (found->second.open_fails) return Err("simulated open failure");
  return std::unique_ptr<ProgramFile>(new FakeProgramFile(path, found->second, *this));
}

Result<std::unique_ptr<ChildProcess>> FakeProcessLauncher::Start(const std::string& path,
                                                                 const ChildCommand& command) {
  auto record = std::make_shared<FakeChildRecord>();
  record->path = path;
  record->command = command;
  return StartChild(std::move(record));
}

Result<std::unique_ptr<ChildProcess>> FakeProcessLauncher::StartOpened(
    ProgramFile& program, const ChildCommand& command) {
  auto* fake = dynamic_cast<FakeProgramFile*>(&program);
  if (fake == nullptr) return Err("the program file was not opened by this launcher");
  auto record = std::make_shared<FakeChildRecord>();
  record->path = program.path();
  record->opened = true;
  record->program_bytes = fake->bytes();
  record->command = command;
  return StartChild(std::move(record));
}

Result<std::unique_ptr<ChildProcess>> FakeProcessLauncher::StartChild(
    std::shared_ptr<FakeChildRecord> record) {
  open_programs_at_start.push_back(open_programs);
  if (children.empty()) return Err("no scripted child left");
  FakeChild script = std::move(children.front());
  children.pop_front();
  if (script.start_fails) return Err("simulated start failure");
  auto state = std::make_shared<FakeChildState>();
  state->script = std::move(script);
  state->record = record;
  started.push_back(std::move(record));
  return std::unique_ptr<ChildProcess>(new FakeChildProcess(std::move(state)));
}

}  // namespace quenlow::testing
