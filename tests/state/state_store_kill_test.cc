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
using testing::StateOfSize;
using testing::TempDir;
using testing::WriteStateFile;

constexpr int kDefaultRounds = 300;

int Rounds() {
  const char* text = std::getenv("QUENLOW_KILL_ROUNDS");
  return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : kDefaultRounds;
}

// The child: commits forever, telling the parent each generation it has
// committed. Every commit makes next_event_sequence equal to the generation,
// so a reader can tell a complete generation from a mixed one.
[[noreturn]] void CommitForever(const std::string& dir, int report_fd) {
  auto store = StateStore::open(DefaultProtectedFiles(), dir, true);
  if (!store.has_value()) ::_exit(10);
  for (std::uint64_t round = 0;; ++round) {
    Status status = store->transact([&](AgentState& state) {
      state.next_event_sequence = state.generation + 1;
      // Vary the size so that kills land at different offsets of the file.
      state.server_url.assign(static_cast<std::size_t>(round % 7) * 4096, 'u');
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
  AgentState initial = AtGeneration(StateOfSize(128 * 1024), 1);
  initial.next_event_sequence = 1;
  WriteStateFile(dir.path(), "state-b.json", initial);

  std::mt19937 random(20261215);
  std::uint64_t last_loaded = 1;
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

    // Half the rounds wait for a first commit, so most kills land inside the
    // commit loop; the others may also hit the load.
    if (round % 2 == 0) {
      std::uint64_t first;
      ASSERT_EQ(::read(fds[0], &first, sizeof(first)), static_cast<ssize_t>(sizeof(first)));
    }
    struct timespec pause = {0, std::uniform_int_distribution<long>(0, 3'000'000)(random)};
    ::nanosleep(&pause, nullptr);
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with " << WEXITSTATUS(status);
    std::uint64_t reported = LastReported(fds[0], last_loaded);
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
  EXPECT_GT(last_loaded, static_cast<std::uint64_t>(rounds) / 2);
}

}  // namespace
}  // namespace quenlow
