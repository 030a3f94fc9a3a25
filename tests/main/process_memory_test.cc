// Secrets stay out of core dumps and out of reach of other processes of the
// same user: every command that comes to hold one turns both off first.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "main/entry.h"
#include "platform/env.h"
#include "platform/protected_files.h"
#include "support/test_support.h"

namespace quenlow {
namespace {

using testing::TempDir;

// Runs `body` in a forked child (so the test process keeps its own
// settings); true when it returned true.
bool InChild(const std::function<bool()>& body) {
  pid_t child = ::fork();
  if (child == 0) ::_exit(body() ? 0 : 1);
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool Dumpable() { return ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 1; }

bool NoCoreFile() {
  struct rlimit limit;
  return ::getrlimit(RLIMIT_CORE, &limit) == 0 && limit.rlim_cur == 0 && limit.rlim_max == 0;
}

// An earlier command run inside this test process may have protected it
// already; the child starts dumpable again.
void StartDumpable() { ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0); }

TEST(ProcessMemoryTest, ProtectProcessMemoryTurnsOffCoreFilesAndDumping) {
  EXPECT_TRUE(InChild([] {
    StartDumpable();
    if (!Dumpable()) return false;
    Status protected_now = ProtectProcessMemory();
    return protected_now.has_value() && !Dumpable() && NoCoreFile();
  }));
}

TEST(ProcessMemoryTest, CommandsThatHoldSecretsProtectTheProcessFirst) {
  TempDir dir;
  const std::string missing = dir.Join("missing");
  struct Case {
    std::vector<std::string> args;
    bool protects;
  } cases[] = {
      {{"status", "--state-dir", missing}, true},
      {{"enroll", "--server-url", "https://cp.example", "--token-file", missing,
        "--server-job-key-file", missing, "--state-dir", missing},
       true},
      {{"run", "--state-dir", missing, "--once"}, true},
      {{"service", "--state-dir", missing, "--once"}, true},
      {{"help"}, false},
      {{"bogus"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(InChild([&c] {
      StartDumpable();
      std::ostringstream out, err;
      (void)RunEntry(c.args, DefaultEnv(), DefaultProtectedFiles(), out, err);
      return c.protects ? !Dumpable() && NoCoreFile() : Dumpable();
    })) << c.args[0];
  }
}

}  // namespace
}  // namespace quenlow
