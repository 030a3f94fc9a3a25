#pragma once

// The antivirus status probe: runs the system's script host with the fixed
// antivirus script, bounds its output and its run time, and checks its reply.
// Whatever goes wrong, the answer is the unavailable record: the probe never
// fails outwards, and it logs nothing itself.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/unix_millis.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "security/defender_status.h"

namespace quenlow {

struct DefenderProbeTiming {
  // From the start of the child; a child still running after this is killed.
  std::chrono::milliseconds deadline{20000};
  // Sleep between two looks at the child.
  std::chrono::milliseconds poll_interval{50};
};

struct DefenderProbeDependencies {
  ProcessLauncher& launcher;
  // The wall clock: read when the probe starts (for the unavailable record)
  // and again when the reply is judged.
  std::function<UnixMillis()> wall_clock;
  // Where the system's own programs live; nullopt when there is no such
  // place (SystemDirectory() in production).
  std::function<std::optional<std::string>()> system_directory;
  DefenderProbeTiming timing{};
};

// The real system's probe: the platform's system directory and the wall
// clock of `env`. Both arguments must outlive what is returned.
DefenderProbeDependencies SystemDefenderProbeDependencies(ProcessLauncher& launcher, Env& env);

class DefenderProbe {
 public:
  explicit DefenderProbe(DefenderProbeDependencies dependencies) : deps_(std::move(dependencies)) {}

  // Blocks for at most the deadline plus the time the child takes to be
  // killed and reaped.
  DefenderStatus probe_defender();

 private:
  DefenderProbeDependencies deps_;
};

}  // namespace quenlow
