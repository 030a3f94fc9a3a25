// The `run` command as a process: enrolled against the development control
// plane, one cycle with --once, and a stop by SIGTERM during the wait.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "server_process.h"
#include "support/test_support.h"

extern char** environ;

namespace quenlow {
namespace {

using testing::ReadWholeFile;
using testing::RunProgram;
using testing::TempDir;

const std::string kDevControlPlane = std::string(QUENLOW_SOURCE_DIR) + "/tools/devcp/devcp.py";
constexpr int kCannotBind = 77;

int CountLines(const std::string& text, const std::string& needle) {
  int count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

class RunProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::SystemPythonHasCryptography()) {
      GTEST_SKIP() << "/usr/bin/python3 with python3-cryptography is not available";
    }
    ::setenv("NO_PROXY", "127.0.0.0/8,localhost", 1);
    plane_ = std::make_unique<testing::ServerProcess>(
        kDevControlPlane, std::vector<std::string>{"serve", "--address", "auto"});
    auto ready = plane_->WaitReady();
    if (!ready) {
      if (plane_->exit_status() != kCannotBind) ADD_FAILURE() << "devcp did not start";
      GTEST_SKIP() << "port 443 cannot be bound here";
    }
    testing::ProcessOutput enrolled =
        RunProgram(QUENLOW_AGENT_BINARY,
                   {"enroll", "--server-url", (*ready)["url"].get<std::string>(), "--token-file",
                    (*ready)["token_file"].get<std::string>(), "--server-job-key-file",
                    (*ready)["server_job_key_file"].get<std::string>(), "--ca-file",
                    (*ready)["ca_file"].get<std::string>(), "--state-dir", StateDir()});
    ASSERT_EQ(enrolled.exit_status, 0) << enrolled.err;
  }

  std::string StateDir() const { return dir_.Join("state"); }
  std::string Log() const { return ReadWholeFile(StateDir() + "/quenlow.log"); }
  std::string Status() const {
    return RunProgram(QUENLOW_AGENT_BINARY, {"status", "--state-dir", StateDir()}).out;
  }

  TempDir dir_;
  std::unique_ptr<testing::ServerProcess> plane_;
};

TEST_F(RunProcessTest, OnceRunsOneCycle) {
  std::string before = Status();
  testing::ProcessOutput run =
      RunProgram(QUENLOW_AGENT_BINARY, {"run", "--state-dir", StateDir(), "--once"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  std::string log = Log();
  EXPECT_EQ(CountLines(log, "runtime.started"), 1) << log;
  EXPECT_EQ(CountLines(log, "collection.completed"), 1) << log;
  EXPECT_EQ(CountLines(log, "runtime.stopped"), 1) << log;
  EXPECT_LT(log.find("runtime.started"), log.find("collection.completed"));
  EXPECT_LT(log.find("collection.completed"), log.find("runtime.stopped"));
  EXPECT_NE(Status(), before);
}

TEST_F(RunProcessTest, SigtermDuringTheWaitStopsPromptly) {
  std::vector<std::string> args = {QUENLOW_AGENT_BINARY, "run", "--state-dir", StateDir(),
                                   "--interval-seconds", "10"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);

  // The first cycle has finished once its collection is logged.
  for (int i = 0; i < 400 && CountLines(Log(), "collection.completed") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(CountLines(Log(), "collection.completed"), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  pid_t waited = 0;
  for (int i = 0; i < 1000 && (waited = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto took = std::chrono::steady_clock::now() - sent;
  if (waited == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the agent did not stop";
  }
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // About 250 ms is the promise; the bound is generous for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(3));
  std::cout << "stopped " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after SIGTERM\n";
  EXPECT_EQ(CountLines(Log(), "runtime.stopped"), 1);
}

}  // namespace
}  // namespace quenlow
