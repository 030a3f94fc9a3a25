// A writer killed with SIGKILL at random moments, over and over: every
// reload must succeed, show a complete generation and never go backwards.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "state/sample_state.h"
#include "state/state_store.h"
#include "state/state_test_util.h"
#include "support/test_support.h"

namespace quenlow {
namespace {

using testing::AtGeneration;
using testing::FullState;
using testing::TempDir;
using testing::WriteStateFile;

constexpr int kDefaultRounds = 200;
constexpr long kMinWindowNs = 200'000;
constexpr long kMaxWindowNs = 50'000'000;

int Rounds() {
  const char* text = std::getenv("QUENLOW_KILL_ROUNDS");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : kDefaultRounds;
}

// The child: commits forever, telling the parent the generation it loaded
// and then each generation it has committed. Every commit makes next_event_sequence equal to the
// generation, so a reader can tell a complete generation from a mixed one.
[[noreturn]] void CommitForever(const std::string& dir, int report_fd) {
  auto store = StateStore::open(DefaultProtectedFiles(), dir, true);
  if (!store.has_value()) ::_exit(10);
  // The loaded generation first: the parent may wait for it.
  std::uint64_t loaded = store->state().generation;
  if (::write(report_fd, &loaded, sizeof(loaded)) != sizeof(loaded)) ::_exit(12);
  for (std::uint64_t round = 0;; ++round) {
    Status status = store->transact([&](AgentState& state) {
      state.next_event_sequence = state.generation + 1;
      // Vary the size so that kills land at different offsets of the file.
      state.server_url.assign(static_cast<std::size_t>(round % 7) * 512, 'u');
      return Ok();
    });
    if (!status.has_value()) ::_exit(11);
    std::uint64_t generation = store->state().generation;
    if (::write(report_fd, &generation, sizeof(generation)) != sizeof(generation)) ::_exit(12);
  }
}

// Everything the child reported; the last value is its latest commit.
std::uint64_t LastReported(int fd, std::uint64_t fallback) {
  std::uint64_t value = fallback;
  std::uint64_t next;
  while (::read(fd, &next, sizeof(next)) == sizeof(next)) value = next;
  return value;
}

TEST(StateStoreKillTest, KilledWriterNeverLeavesABrokenOrOlderGeneration) {
  TempDir dir;
  AgentState initial = AtGeneration(FullState(), 1);
  initial.next_event_sequence = 1;
  WriteStateFile(dir.path(), "state-b.json", initial);

  std::mt19937 random(20261215);
  std::uint64_t last_loaded = 1;
  long window_ns = 3'000'000;
  const int rounds = Rounds();
  for (int round = 0; round < rounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      CommitForever(dir.path().string(), fds[1]);
    }
    ::close(fds[1]);

    // Most rounds wait until the child has loaded, so that the kill lands in
    // the commit loop; the others may also hit the load.
    std::uint64_t reported = last_loaded;
    const bool waited = round % 4 != 0;
    if (waited) {
      ASSERT_EQ(::read(fds[0], &reported, sizeof(reported)),
                static_cast<ssize_t>(sizeof(reported)));
    }
    const long pause_ns = std::uniform_int_distribution<long>(0, window_ns)(random);
    struct timespec pause = {pause_ns / 1'000'000'000, pause_ns % 1'000'000'000};
    ::nanosleep(&pause, nullptr);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    const std::uint64_t before_kill = reported;
    reported = LastReported(fds[0], reported);
    // Keep the kill window around one or two commits, however fast the disk
    // and the build: widen it when no commit finished, narrow it when many did.
    if (waited && reported == before_kill) window_ns = std::min(window_ns * 3 / 2, kMaxWindowNs);
    if (waited && reported > before_kill + 2) {
      window_ns = std::max(window_ns * 4 / 5, kMinWindowNs);
    }
    ::close(fds[0]);

    auto store = StateStore::open(DefaultProtectedFiles(), dir.path().string(), false);
    ASSERT_TRUE(store.has_value()) << "round " << round << ": " << store.error();
    const AgentState& loaded = store->state();
    ASSERT_GE(loaded.generation, last_loaded) << "round " << round;
    ASSERT_GE(loaded.generation, reported) << "round " << round;
    ASSERT_EQ(loaded.next_event_sequence, loaded.generation) << "round " << round;
    ASSERT_EQ(loaded.pending_events, initial.pending_events) << "round " << round;
    last_loaded = loaded.generation;
  }
  // The test is only meaningful if the writer got somewhere.
  EXPECT_GT(last_loaded, static_cast<std::uint64_t>(rounds) / 4);
}

}  // namespace
}  // namespace quenlow
