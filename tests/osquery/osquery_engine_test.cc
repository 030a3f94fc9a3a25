// The runner with the real launcher and fake engines: small scripts written
// by each test, which honour the command line and print rows.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "osquery/osquery_queries.h"
#include "osquery/osquery_runner.h"
#include "osquery/osquery_test_util.h"
#include "support/child_processes.h"
#include "support/test_support.h"

namespace quenlow {
namespace {

using namespace std::chrono_literals;
using testing::InterposingLauncher;
using testing::ProcessEndsWithin;
using testing::ReadWholeFile;
using testing::Sha256Hex;
using testing::TempDir;

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

pid_t PidIn(const std::string& path) { return std::stoi(ReadWholeFile(path)); }

class OsqueryEngineTest : public ::testing::Test {
 protected:
  // Writes the engine script and sets up a runner for it.
  OsqueryRunner Engine(const std::string& script, OsqueryTiming timing = {},
                       ProcessLauncher* launcher = nullptr) {
    engine_ = dir_.WriteFile("osqueryi", script);
    ::chmod(engine_.c_str(), 0755);
    ProcessLauncher& chosen = launcher != nullptr ? *launcher : DefaultProcessLauncher();
    auto runner = OsqueryRunner::Create(engine_, Sha256Hex(script), chosen, timing);
    EXPECT_TRUE(runner.has_value()) << runner.error();
    return std::move(runner).value();
  }

  // An engine that prints the file `name` of the test folder.
  OsqueryRunner Printing(const std::string& name, const std::string& output) {
    dir_.WriteFile(name, output);
    return Engine("#!/bin/sh\ncat '" + dir_.Join(name) + "'\n");
  }

  TempDir dir_;
  std::string engine_;
};

TEST_F(OsqueryEngineTest, OutputOfExactly8192BytesIsAcceptedAndOneMoreIsNot) {
  auto exact = Engine("#!/bin/sh\nhead -c 8192 /dev/zero | tr '\\0' x\n").run_query("SELECT 1;");
  ASSERT_TRUE(exact.has_value()) << exact.error();
  EXPECT_EQ(*exact, std::string(8192, 'x'));

  // An engine still running after 8193 bytes is refused without waiting for
  // the deadline, and killed.
  std::string pid_file = dir_.Join("pid");
  auto start = std::chrono::steady_clock::now();
  auto refused = Engine("#!/bin/sh\necho $$ > '" + pid_file +
                        "'\nhead -c 8193 /dev/zero | tr '\\0' x\nexec sleep 30\n")
                     .run_query("SELECT 1;");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "osquery_output_too_large");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);
  errno = 0;
  EXPECT_EQ(::kill(PidIn(pid_file), 0), -1);  // killed and reaped
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(OsqueryEngineTest, AnEngineThatEndsBeforeItsOutputIsReadSucceeds) {
  // The engine exits at once; a descendant writes the rows later and keeps
  // the output open until then.
  auto output = Engine("#!/bin/sh\n(sleep 0.3; printf '[]') &\nexit 0\n").run_query("SELECT 1;");
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(*output, "[]");
}

TEST_F(OsqueryEngineTest, AnEngineRunningPastTheDeadlineIsKilledWithWhatItStarted) {
  std::string pid_file = dir_.Join("pid");
  std::string descendant_file = dir_.Join("descendant");
  OsqueryRunner runner = Engine("#!/bin/sh\necho $$ > '" + pid_file + "'\nsleep 30 &\necho $! > '" +
                                    descendant_file + "'\nwait\n",
                                OsqueryTiming{300ms, 10ms});
  auto start = std::chrono::steady_clock::now();
  auto output = runner.run_query("SELECT 1;");
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error(), "osquery_timeout");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  errno = 0;
  EXPECT_EQ(::kill(PidIn(pid_file), 0), -1);
  EXPECT_EQ(errno, ESRCH);
  EXPECT_TRUE(ProcessEndsWithin(PidIn(descendant_file), 10s));
}

TEST_F(OsqueryEngineTest, ANonZeroExitFails) {
  auto output = Engine("#!/bin/sh\nprintf '[]'\nexit 3\n").run_query("SELECT 1;");
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error(), "osquery_failed");
}

TEST_F(OsqueryEngineTest, TheEngineGetsTheFixedArgumentsAndTheAgentsEnvironment) {
  ::setenv("QUENLOW_ENGINE_PROBE", "inherited", 1);
  std::string args_file = dir_.Join("args");
  OsqueryRunner runner = Engine("#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file +
                                "'\nprintf '%s' \"$QUENLOW_ENGINE_PROBE\"\n");
  auto output = runner.run_query(kServicesQuery.sql);
  ::unsetenv("QUENLOW_ENGINE_PROBE");
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(*output, "inherited");
  EXPECT_EQ(ReadWholeFile(args_file),
            "--json\n--disable_extensions=true\n--disable_events=true\n--disable_logging=true\n"
            "--disable_database=true\n--disable_distributed=true\n--config_plugin=filesystem\n"
            "--config_path=\n" +
                std::string(kServicesQuery.sql) + "\n");
}

TEST_F(OsqueryEngineTest, ThirtyThreeServiceRowsMakeTheResultUnavailable) {
  EXPECT_EQ(Printing("rows", testing::ServiceRows(32)).service_status()["status"], "available");
  EXPECT_EQ(Printing("rows", testing::ServiceRows(33)).service_status(),
            nlohmann::json({{"reason", "osquery_invalid_rows"}, {"status", "unavailable"}}));
}

TEST_F(OsqueryEngineTest, MalformedRowsMakeTheResultUnavailable) {
  const char* rows[] = {
      R"([{"status":"RUNNING","start_type":"AUTO_START","count":"1","extra":"x"}])",
      R"([{"status":"RUNNING","start_type":"AUTO_START"}])",
      R"([{"status":"RUNNING","start_type":"AUTO_START","count":1}])",
      R"([{"status":"RUNNING","start_type":"AUTO_START","count":"1)",
      "[{\"status\":\"RUN\tNING\",\"start_type\":\"AUTO_START\",\"count\":\"1\"}]",  // raw tab
      R"([{"status":"RUN\tNING","start_type":"AUTO_START","count":"1"}])",
  };
  for (const char* output : rows) {
    EXPECT_EQ(Printing("rows", output).service_status()["status"], "unavailable") << output;
  }
  std::string long_cell =
      R"([{"status":")" + std::string(513, 's') + R"(","start_type":"A","count":"1"}])";
  EXPECT_EQ(Printing("rows", long_cell).service_status()["reason"], "osquery_invalid_rows");
}

// An engine that answers each fixed query from its own file.
std::string DispatchingEngine(const TempDir& dir) {
  return "#!/bin/sh\nfor sql; do :; done\ncd '" + dir.path().string() +
         "'\ncase \"$sql\" in\n"
         "  *FROM\\ processes*) cat processes.json ;;\n"
         "  *FROM\\ services*) cat services.json ;;\n"
         "  *FROM\\ windows_eventlog*) cat events.json ;;\n"
         "  *FROM\\ os_version*) cat os_version.json ;;\n"
         "  *FROM\\ programs*) cat software.json ;;\n"
         "  *) exit 2 ;;\n"
         "esac\n";
}

std::string EventRows(int count) {
  std::string rows = "[";
  for (int i = 0; i < count; ++i) {
    rows += std::string(i ? "," : "") + R"({"level":")" + (i < 64 ? "2" : "1") +
            R"(","eventid":"7000"})";
  }
  return rows + "]";
}

TEST_F(OsqueryEngineTest, MonitoringSnapshotWithZeroAnd65SystemEvents) {
  dir_.WriteFile("processes.json", R"([{"process_count":"87","resident_bytes":"123456"}])");
  dir_.WriteFile("services.json",
                 R"([{"status":"STOPPED","start_type":"AUTO_START","count":"2"}])");
  OsqueryRunner runner = Engine(DispatchingEngine(dir_));

  dir_.WriteFile("events.json", "[]");
  auto snapshot = runner.monitoring_snapshot();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  EXPECT_EQ((*snapshot)["processes"][0]["process_count"], "87");
  EXPECT_EQ((*snapshot)["services"]["rows"][0]["count"], "2");
  nlohmann::json events = (*snapshot)["system_events"];
  EXPECT_EQ(events["status"], "empty_or_unreadable");
  EXPECT_EQ(events["sampled_records"], 0);
  EXPECT_EQ(events["truncated"], false);

  dir_.WriteFile("events.json", EventRows(65));
  snapshot = runner.monitoring_snapshot();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  events = (*snapshot)["system_events"];
  EXPECT_EQ(events["status"], "available");
  EXPECT_EQ(events["sampled_records"], 64);
  EXPECT_EQ(events["truncated"], true);
  EXPECT_EQ(events["error_count"], 64);

  dir_.WriteFile("processes.json", R"([{"process_count":87,"resident_bytes":"1"}])");
  EXPECT_EQ(runner.monitoring_snapshot().error(), "osquery_invalid_rows");
}

TEST_F(OsqueryEngineTest, InventoryQueries) {
  dir_.WriteFile("os_version.json",
                 R"([{"name":"Debian GNU/Linux","version":"12","platform":"debian",)"
                 R"("arch":"x86_64"}])");
  OsqueryRunner runner = Engine(DispatchingEngine(dir_));
  EXPECT_EQ(runner.os_version()["os_version"]["name"], "Debian GNU/Linux");

  for (std::size_t count : {16u, 17u}) {
    dir_.WriteFile("software.json", testing::SoftwareRows(count));
    nlohmann::json software = runner.software();
    EXPECT_EQ(software["rows"].size(), 16u);
    EXPECT_EQ(software["truncated"], count == 17);
  }
}

TEST_F(OsqueryEngineTest, AChangedByteStopsEveryLaterQueryBeforeTheStart) {
  std::string marker = dir_.Join("started");
  OsqueryRunner runner = Engine("#!/bin/sh\n# approved\ntouch '" + marker + "'\nprintf '[]'\n");
  ASSERT_TRUE(runner.run_query("SELECT 1;").has_value());
  ASSERT_TRUE(Exists(marker));  // the marker does show a start
  std::filesystem::remove(marker);

  // One byte changed in place, in a comment: the script would still run.
  std::string script = ReadWholeFile(engine_);
  script[script.find("approved")] = 'A';
  dir_.WriteFile("osqueryi", script);
  for (int i = 0; i < 2; ++i) {
    auto output = runner.run_query("SELECT 1;");
    ASSERT_FALSE(output.has_value());
    EXPECT_EQ(output.error(), "osquery_hash_mismatch");
  }
  EXPECT_EQ(runner.service_status()["reason"], "osquery_hash_mismatch");
  EXPECT_FALSE(Exists(marker));
}

TEST_F(OsqueryEngineTest, ARenameBetweenCheckAndStartCannotSubstituteAnotherProgram) {
  std::string marker = dir_.Join("substitute-ran");
  std::string substitute =
      dir_.WriteFile("substitute", "#!/bin/sh\ntouch '" + marker + "'\nprintf 'substitute'\n");
  ::chmod(substitute.c_str(), 0755);
  InterposingLauncher launcher;
  OsqueryRunner runner = Engine("#!/bin/sh\nprintf 'approved'\n", {}, &launcher);
  launcher.before_start = [&] { std::filesystem::rename(substitute, engine_); };

  auto output = runner.run_query("SELECT 1;");
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(*output, "approved");
  EXPECT_FALSE(Exists(marker));
  // The next run checks the file now under the name, and refuses it.
  launcher.before_start = nullptr;
  EXPECT_EQ(runner.run_query("SELECT 1;").error(), "osquery_hash_mismatch");
  EXPECT_FALSE(Exists(marker));
}

TEST_F(OsqueryEngineTest, ASwappedLinkBetweenCheckAndStartCannotSubstituteAnotherProgram) {
  std::string marker = dir_.Join("substitute-ran");
  std::string approved_script = "#!/bin/sh\nprintf 'approved'\n";
  std::string approved = dir_.WriteFile("approved", approved_script);
  std::string substitute =
      dir_.WriteFile("substitute", "#!/bin/sh\ntouch '" + marker + "'\nprintf 'substitute'\n");
  ::chmod(approved.c_str(), 0755);
  ::chmod(substitute.c_str(), 0755);
  std::string link = dir_.Join("osqueryi-link");
  std::filesystem::create_symlink(approved, link);

  InterposingLauncher launcher;
  auto runner = OsqueryRunner::Create(link, Sha256Hex(approved_script), launcher);
  ASSERT_TRUE(runner.has_value()) << runner.error();
  launcher.before_start = [&] {
    std::filesystem::create_symlink(substitute, dir_.Join("new-link"));
    std::filesystem::rename(dir_.Join("new-link"), link);
  };
  auto output = runner->run_query("SELECT 1;");
  ASSERT_TRUE(output.has_value()) << output.error();
  EXPECT_EQ(*output, "approved");
  EXPECT_FALSE(Exists(marker));
}

// A writer that rewrites the approved file in place as soon as the check
// has read it, and puts it back after the start, as an attacker who can
// write the file would. Whatever the timing, the unapproved text never runs:
// each query either runs the approved bytes or is refused by the digest.
TEST_F(OsqueryEngineTest, AnInPlaceRewriteAfterTheCheckNeverRunsUnapprovedCode) {
  std::string marker = dir_.Join("unapproved-ran");
  std::string approved = "#!/bin/sh\nprintf '[]'  # approved....................\n";
  std::string unapproved = "#!/bin/sh\ntouch '" + marker + "'\nprintf '[]'\n";
  unapproved.resize(approved.size() - 1, '#');
  unapproved += "\n";
  ASSERT_EQ(unapproved.size(), approved.size());
  OsqueryRunner runner = Engine(approved);

  int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, engine_.c_str(), IN_ACCESS), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> rewrites{0};
  std::thread writer([&] {
    auto put = [&](const std::string& text) {
      int fd = ::open(engine_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      (void)!::pwrite(fd, text.data(), text.size(), 0);
      ::close(fd);
    };
    while (!stop.load()) {
      struct pollfd poll_fd {
        watch, POLLIN, 0
      };
      if (::poll(&poll_fd, 1, 20) <= 0) continue;
      char events[4096];
      while (::read(watch, events, sizeof events) > 0) {
      }
      put(unapproved);  // right after the check's read
      ++rewrites;
      std::this_thread::sleep_for(150ms);
      put(approved);
      while (::read(watch, events, sizeof events) > 0) {  // our own reads
      }
    }
  });

  int ran = 0;
  for (int i = 0; i < 12; ++i) {
    auto output = runner.run_query("SELECT 1;");
    if (output.has_value()) {
      EXPECT_EQ(*output, "[]");
      ++ran;
    } else {
      EXPECT_EQ(output.error(), "osquery_hash_mismatch");
    }
    std::this_thread::sleep_for(200ms);
  }
  stop = true;
  writer.join();
  ::close(watch);
  EXPECT_GT(rewrites.load(), 0);
  EXPECT_GT(ran, 0);
  EXPECT_FALSE(Exists(marker));
}

TEST_F(OsqueryEngineTest, AnEngineOthersCanWriteIsRefusedAtStartUpWithItsPath) {
  std::string script = "#!/bin/sh\nprintf '[]'\n";
  std::string engine = dir_.WriteFile("shared-engine", script);
  for (mode_t mode : {0775, 0757}) {
    ::chmod(engine.c_str(), mode);
    auto refused = OsqueryRunner::Create(engine, Sha256Hex(script), DefaultProcessLauncher());
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().starts_with("osquery_open_failed: unsafe program file: " + engine +
                                            " can be written by users other than its owner"))
        << refused.error();
  }
  // Made writable after start-up: every run is refused, with the bare reason.
  ::chmod(engine.c_str(), 0755);
  auto runner = OsqueryRunner::Create(engine, Sha256Hex(script), DefaultProcessLauncher());
  ASSERT_TRUE(runner.has_value()) << runner.error();
  ::chmod(engine.c_str(), 0777);
  EXPECT_EQ(runner->run_query("SELECT 1;").error(), "osquery_open_failed");
}

TEST_F(OsqueryEngineTest, TheEngineInheritsNoOtherDescriptor) {
  // Descriptors of the agent opened without close-on-exec, low and high.
  std::string secret = dir_.WriteFile("agent-private", "x");
  int low = ::open(secret.c_str(), O_RDONLY);
  ASSERT_GE(low, 0);
  ASSERT_EQ(::dup2(low, 60), 60);

  OsqueryRunner runner = Engine(
      "#!/usr/bin/python3\n"
      "import json, os\n"
      "listing = '/proc/self/fd'\n"
      "rows = []\n"
      "for name in sorted(os.listdir(listing), key=int):\n"
      "    try:\n"
      "        target = os.readlink(os.path.join(listing, name))\n"
      "    except OSError:\n"
      "        continue  # the descriptor of the listing itself, already closed\n"
      "    rows.append({'fd': name, 'target': target})\n"
      "print(json.dumps(rows))\n");
  auto output = runner.run_query("SELECT 1;");
  ::close(low);
  ::close(60);
  ASSERT_TRUE(output.has_value()) << output.error();
  auto rows = nlohmann::json::parse(*output);

  std::map<std::string, std::string> targets;
  for (const auto& row : rows) targets[row["fd"]] = row["target"];
  EXPECT_EQ(targets["0"], "/dev/null");
  EXPECT_EQ(targets["1"].substr(0, 6), "pipe:[");
  EXPECT_EQ(targets["2"], "/dev/null");
  for (const auto& [fd, target] : targets) {
    if (fd == "0" || fd == "1" || fd == "2") continue;
    // Only the sealed copy of the script, which its interpreter reads
    // through /dev/fd/N.
    EXPECT_EQ(target, "/memfd:quenlow-program (deleted)") << "fd " << fd;
  }
}

}  // namespace
}  // namespace quenlow
