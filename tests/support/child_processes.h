#pragma once

// Helpers for the tests that start real child processes: reading a child's
// output, watching for the end of a process by its id, and a launcher that
// runs a hook between the check of a program and its start.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/child_process.h"

namespace quenlow::testing {

// The whole output, up to its end; a read failure ends it early (and fails
// the test).
std::string ReadAll(ChildOutput& output);

// One line without its line feed; "" at the end of the output.
std::string ReadLine(ChildOutput& output);

// Whether the process `pid` has ended, or ends within `limit`. A POSIX
// process that is a zombie has ended (killed, waiting for its new parent).
bool ProcessEndsWithin(std::int64_t pid, std::chrono::milliseconds limit);

// The system's launcher, with a hook that runs between the check of the
// program and its start.
class InterposingLauncher final : public ProcessLauncher {
 public:
  std::function<void()> before_start;

  bool IsRegularFile(const std::string& path) override;
  Result<std::unique_ptr<ProgramFile>> OpenProgram(const std::string& path) override;
  Result<std::unique_ptr<ChildProcess>> Start(const std::string& path,
                                              const ChildCommand& command) override;
  Result<std::unique_ptr<ChildProcess>> StartOpened(ProgramFile& program,
                                                    const ChildCommand& command) override;
};

}  // namespace quenlow::testing
