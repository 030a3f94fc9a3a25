// The `run` command as a process: enrolled against the development control
// plane, one cycle with --once, and stops by SIGTERM, SIGINT and SIGHUP.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dev_control_plane.h"
#include "support/child_processes.h"
#include "support/environment.h"
#include "support/test_support.h"

extern char** environ;

namespace quenlow {
namespace {

using testing::ReadWholeFile;
using testing::RunProgram;
using testing::TempDir;

int CountLines(const std::string& text, const std::string& needle) {
  int count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

// A notify socket owned by the test, standing in for systemd.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    timeval timeout{.tv_sec = 10, .tv_usec = 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  }
  ~NotifySocket() { ::close(fd_); }

  // The next message, or "" after 10 s without one.
  std::string Next() {
    char buffer[256];
    ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }
  bool Pending() {
    char buffer[256];
    return ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT) > 0;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

pid_t Spawn(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  return pid;
}

// The exit status, or -1 when the process was still running after 10 s (it
// is then killed).
int WaitExit(pid_t pid) {
  int status = 0;
  for (int i = 0; i < 2000; ++i) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

TEST(ServiceCommandTest, NeedsTheServiceManager) {
  TempDir dir;
  testing::UnsetEnv("NOTIFY_SOCKET");
  testing::ProcessOutput run =
      RunProgram(QUENLOW_AGENT_BINARY, {"service", "--state-dir", dir.Join("state")});
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.err,
            "Quenlow agent: service command must be started by the systemd service manager\n");

  // Not enrolled: a failure, and the manager never hears "ready".
  NotifySocket manager(dir.Join("notify"));
  testing::SetEnv("NOTIFY_SOCKET", dir.Join("notify").c_str());
  run = RunProgram(QUENLOW_AGENT_BINARY, {"service", "--state-dir", dir.Join("state")});
  testing::UnsetEnv("NOTIFY_SOCKET");
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_TRUE(run.err.starts_with("Quenlow agent: cannot load enrolled state: ")) << run.err;
  EXPECT_FALSE(manager.Pending());
}

// A stand-in engine that never answers and gets away from the group the
// agent kills: it joins the agent's own group, and first starts a
// grandchild that moves to a group of its own. Each writes its pid.
std::string EscapingEngine(const TempDir& dir) {
  return "#!/usr/bin/python3\n"
         "import os, time\n"
         "child = os.fork()\n"
         "if child == 0:\n"
         "    os.setpgid(0, 0)\n"
         "    open('" +
         dir.Join("grandchild.pid") +
         "', 'w').write(str(os.getpid()))\n"
         "    time.sleep(120)\n"
         "    os._exit(0)\n"
         "os.setpgid(0, os.getpgid(os.getppid()))\n"
         "open('" +
         dir.Join("engine.pid") +
         "', 'w').write(str(os.getpid()))\n"
         "time.sleep(120)\n";
}

std::string Sha256Of(const std::string& path) {
  std::string digest = RunProgram("sh", {"-c", "sha256sum " + path + " | cut -c1-64"}).out;
  digest.resize(64);
  return digest;
}

// The pid written to `path` once it appears (10 s at most), or 0.
pid_t AwaitPidFile(const std::string& path) {
  for (int i = 0; i < 400; ++i) {
    std::string text = ReadWholeFile(path);
    if (!text.empty()) return std::stoi(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return 0;
}

class RunProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::SystemPythonHasCryptography()) {
      GTEST_SKIP() << "/usr/bin/python3 with python3-cryptography is not available";
    }
    plane_ = testing::DevControlPlane::Start(PlaneArguments());
    if (plane_ == nullptr) GTEST_SKIP() << "port 443 cannot be bound here";
    const nlohmann::json& ready = plane_->ready();
    testing::ProcessOutput enrolled =
        RunProgram(QUENLOW_AGENT_BINARY,
                   {"enroll", "--server-url", ready["url"].get<std::string>(), "--token-file",
                    ready["token_file"].get<std::string>(), "--server-job-key-file",
                    ready["server_job_key_file"].get<std::string>(), "--ca-file",
                    ready["ca_file"].get<std::string>(), "--state-dir", StateDir()});
    ASSERT_EQ(enrolled.exit_status, 0) << enrolled.err;
  }

  virtual std::vector<std::string> PlaneArguments() const { return {}; }
  std::string StateDir() const { return dir_.Join("state"); }
  std::string Log() const { return ReadWholeFile(StateDir() + "/quenlow.log"); }
  std::string Status() const {
    return RunProgram(QUENLOW_AGENT_BINARY, {"status", "--state-dir", StateDir()}).out;
  }

  TempDir dir_;
  std::unique_ptr<testing::DevControlPlane> plane_;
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

TEST_F(RunProcessTest, OsqueryEngineFeedsTheSnapshotSignals) {
  std::string engine = dir_.WriteFile("engine", R"(#!/bin/sh
for last; do :; done
case "$last" in
  *"FROM processes"*) echo '[{"process_count":"123","resident_bytes":"456"}]' ;;
  *"FROM services"*) echo '[{"status":"STOPPED","start_type":"AUTO_START","count":"2"}]' ;;
  *) echo '[]' ;;
esac
)");
  std::filesystem::permissions(engine, std::filesystem::perms::owner_all);
  std::string digest = Sha256Of(engine);

  testing::ProcessOutput refused = RunProgram(
      QUENLOW_AGENT_BINARY, {"run", "--state-dir", StateDir(), "--once", "--osquery-path", engine,
                             "--osquery-sha256", std::string(64, '0')});
  EXPECT_EQ(refused.exit_status, 2);
  EXPECT_EQ(refused.err, "Quenlow agent: osquery_hash_mismatch\n");

  testing::ProcessOutput run =
      RunProgram(QUENLOW_AGENT_BINARY, {"run", "--state-dir", StateDir(), "--once",
                                        "--osquery-path", engine, "--osquery-sha256", digest});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  std::string stored =
      ReadWholeFile(StateDir() + "/state-a.json") + ReadWholeFile(StateDir() + "/state-b.json");
  EXPECT_NE(stored.find("\"process_count\""), std::string::npos);
  EXPECT_NE(stored.find("\"automatic_services_stopped\""), std::string::npos);
  EXPECT_EQ(stored.find("\"system_errors_last_hour\""), std::string::npos);
  EXPECT_EQ(CountLines(Log(), "collection.optional_unavailable"), 0);
}

TEST_F(RunProcessTest, AnEngineThatEscapesItsGroupTimesOutAndTheAgentSyncsAndStops) {
  std::string engine = dir_.WriteFile("engine", EscapingEngine(dir_));
  std::filesystem::permissions(engine, std::filesystem::perms::owner_all);
  pid_t pid = Spawn({QUENLOW_AGENT_BINARY, "run", "--state-dir", StateDir(), "--interval-seconds",
                     "60", "--osquery-path", engine, "--osquery-sha256", Sha256Of(engine)});
  pid_t engine_pid = AwaitPidFile(dir_.Join("engine.pid"));
  pid_t grandchild = AwaitPidFile(dir_.Join("grandchild.pid"));
  ASSERT_NE(engine_pid, 0);
  ASSERT_NE(grandchild, 0);
  auto started = std::chrono::steady_clock::now();
  // Asked to stop while the query hangs: the stop is acted on once the
  // query has timed out and the cycle has synced.
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  pid_t waited = 0;
  for (int i = 0; i < 800 && (waited = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  auto took = std::chrono::steady_clock::now() - started;
  const bool engine_ended = testing::ProcessEndsWithin(engine_pid, std::chrono::seconds(1));
  const bool grandchild_ended = testing::ProcessEndsWithin(grandchild, std::chrono::seconds(1));
  for (pid_t left : {engine_pid, grandchild, waited == 0 ? pid : 0}) {
    if (left != 0) ::kill(left, SIGKILL);  // whatever the outcome, nothing stays
  }
  if (waited == 0) ::waitpid(pid, &status, 0);
  ASSERT_NE(waited, 0) << "the agent did not stop";
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The 10-second limit of the query and a margin for the sync.
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_TRUE(engine_ended);
  EXPECT_TRUE(grandchild_ended);
  std::string log = Log();
  EXPECT_EQ(CountLines(log, "osquery_unavailable"), 1) << log;
  EXPECT_EQ(CountLines(log, "transport.sync_succeeded"), 1) << log;
  EXPECT_EQ(CountLines(log, "runtime.stopped"), 1) << log;
}

TEST_F(RunProcessTest, TheEngineDoesNotOutliveAKilledAgent) {
  std::string engine = dir_.WriteFile(
      "engine", "#!/bin/sh\necho $$ > '" + dir_.Join("engine.pid") + "'\nexec sleep 120\n");
  std::filesystem::permissions(engine, std::filesystem::perms::owner_all);
  pid_t pid = Spawn({QUENLOW_AGENT_BINARY, "run", "--state-dir", StateDir(), "--once",
                     "--osquery-path", engine, "--osquery-sha256", Sha256Of(engine)});
  pid_t engine_pid = AwaitPidFile(dir_.Join("engine.pid"));
  ASSERT_NE(engine_pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  const bool ended = testing::ProcessEndsWithin(engine_pid, std::chrono::seconds(5));
  if (!ended) ::kill(engine_pid, SIGKILL);
  EXPECT_TRUE(ended);
}

TEST_F(RunProcessTest, ServiceReportsReadyAndStopping) {
  NotifySocket manager(dir_.Join("notify"));
  testing::SetEnv("NOTIFY_SOCKET", dir_.Join("notify").c_str());
  pid_t pid = Spawn({QUENLOW_AGENT_BINARY, "service", "--state-dir", StateDir()});
  testing::UnsetEnv("NOTIFY_SOCKET");
  EXPECT_EQ(manager.Next(), "READY=1");
  EXPECT_EQ(CountLines(Log(), "runtime.started"), 1);
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  EXPECT_EQ(manager.Next(), "STOPPING=1");
  EXPECT_EQ(WaitExit(pid), 0);
  EXPECT_EQ(CountLines(Log(), "runtime.stopped"), 1);
}

// Each stop signal: SIGTERM from a service manager, SIGINT from Ctrl+C and
// SIGHUP from a terminal that closes or an ssh session that drops.
class StopSignalTest : public RunProcessTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, DuringTheWaitStopsPromptlyAndInOrder) {
  pid_t pid =
      Spawn({QUENLOW_AGENT_BINARY, "run", "--state-dir", StateDir(), "--interval-seconds", "10"});

  // The first cycle has finished once its collection is logged.
  for (int i = 0; i < 400 && CountLines(Log(), "collection.completed") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(CountLines(Log(), "collection.completed"), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, GetParam()), 0);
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
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // About 250 ms is the promise; the bound is generous for a loaded machine.
  EXPECT_LT(took, std::chrono::seconds(3));
  std::cout << "stopped " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after " << ::sigabbrev_np(GetParam()) << "\n";
  EXPECT_EQ(CountLines(Log(), "runtime.stopped"), 1);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(::sigabbrev_np(info.param));
                         });

// A control plane that sends the headers of its sync reply and then stalls.
class StalledSyncTest : public RunProcessTest {
 protected:
  std::vector<std::string> PlaneArguments() const override {
    return {"--misbehave", "sync-slow-body=60"};
  }
};

// A stop request lets the exchange in progress run on (up to the client's
// 30-second limit), and so does a second hangup, which one closed terminal
// can send on its own; a second SIGINT or SIGTERM abandons the exchange,
// and the agent still stops in order.
TEST_F(StalledSyncTest, ASecondStopRequestAbandonsTheExchangeInProgress) {
  pid_t pid =
      Spawn({QUENLOW_AGENT_BINARY, "run", "--state-dir", StateDir(), "--interval-seconds", "10"});
  for (int i = 0; i < 400 && CountLines(Log(), "collection.completed") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(CountLines(Log(), "collection.completed"), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the sync is under way

  int status = 0;
  for (int signal_number : {SIGHUP, SIGHUP}) {
    ASSERT_EQ(::kill(pid, signal_number), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the exchange was not left to run";
  }
  auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int exit_status = WaitExit(pid);
  auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_EQ(exit_status, 0);
  EXPECT_LT(took, std::chrono::seconds(5));
  std::string log = Log();
  EXPECT_EQ(CountLines(log, "transport.sync_failed"), 1) << log;
  EXPECT_EQ(CountLines(log, "transport.sync_succeeded"), 0) << log;
  EXPECT_EQ(CountLines(log, "runtime.stopped"), 1) << log;
}

}  // namespace
}  // namespace quenlow
