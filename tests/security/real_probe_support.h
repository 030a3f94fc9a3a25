#pragma once

// What the suites that run the probe with real child processes share: the
// fixed clock and reply, a probe whose system directory is `system32` of a
// test folder, and the status that the reply stands for.

#include <gtest/gtest.h>

#include <chrono>

#include "security/defender_probe.h"
#include "support/test_support.h"

namespace quenlow::testing {

inline constexpr UnixMillis kProbeNow = 1'700'000'000'000;
inline constexpr char kProbeReply[] =
    R"({"schema":1,"observed_at_ms":1699999990000,"available":true,"mode":"Normal",)"
    R"("antivirus_enabled":true,"realtime_enabled":false,"tamper_protected":null,)"
    R"("signature_version":"1.403.1234.0","signature_updated_ms":1699990000000})";

inline DefenderStatus ProbeBelow(const TempDir& dir, std::chrono::milliseconds deadline) {
  DefenderProbe probe(DefenderProbeDependencies{
      .launcher = DefaultProcessLauncher(),
      .wall_clock = [] { return kProbeNow; },
      .system_directory = [&dir] { return dir.Join("system32"); },
      .timing = {.deadline = deadline, .poll_interval = std::chrono::milliseconds(50)},
  });
  return probe.probe_defender();
}

inline void ExpectTheReplysStatus(const DefenderStatus& status) {
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.observed_at_ms, 1699999990000);
  EXPECT_EQ(status.mode, "Normal");
  EXPECT_EQ(status.realtime_enabled, false);
  EXPECT_EQ(status.tamper_protected, std::nullopt);
  EXPECT_EQ(status.signature_updated_ms, 1699990000000);
}

}  // namespace quenlow::testing
