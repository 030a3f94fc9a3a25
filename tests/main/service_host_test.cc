// The service host against a scripted service control manager: the order of
// the reports, the exit codes, the control handler and the write-once entry.

#include "main/service_host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "main/entry.h"
#include "platform/env.h"
#include "platform/protected_files.h"

namespace quenlow {
namespace {

// Runs the service main function on a thread of its own, as the system's
// dispatcher does, and records every report.
class ScriptedManager final : public ServiceControlManager {
 public:
  bool dispatcher_fails = false;
  bool registration_fails = false;
  bool reports_fail = false;
  int dispatcher_calls = 0;
  // Runs first in every report, on the reporting thread.
  std::function<void(const ServiceStatusRecord&)> on_report;

  Status RunDispatcher(ServiceMain service_main) override {
    ++dispatcher_calls;
    if (dispatcher_fails) return Err(std::string(kNotStartedByServiceControlManagerMessage));
    std::thread dispatcher_thread(std::move(service_main));
    dispatcher_thread.join();
    return Ok();
  }

  Status RegisterControlHandler(ControlHandler handler) override {
    if (registration_fails) return Err("cannot register the service control handler");
    handler_ = std::move(handler);
    return Ok();
  }

  Status ReportStatus(const ServiceStatusRecord& record) override {
    if (on_report) on_report(record);
    std::lock_guard lock(mutex_);
    if (reports_fail) return Err(std::string(kCannotUpdateServiceStatusMessage));
    reports_.push_back(record);
    return Ok();
  }

  // What the system would do with a control request.
  std::uint32_t Control(std::uint32_t control) { return handler_(control); }

  std::vector<ServiceStatusRecord> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  ControlHandler handler_;
  std::mutex mutex_;
  std::vector<ServiceStatusRecord> reports_;
};

ServiceStatusRecord Record(ServiceState state, std::uint32_t exit_code = 0) {
  return StatusRecordFor(state, exit_code);
}

TEST(ServiceHostTest, SuccessGoesFromStartPendingToStoppedWithZero) {
  ScriptedManager manager;
  ServiceStopFlag flag;
  ServiceHost host(manager, flag);
  int entries = 0;
  ASSERT_TRUE(host.Run([&] {
                    ++entries;
                    // The run loop reports running once it has started.
                    return manager.ReportStatus(Record(ServiceState::kRunning));
                  })
                  .has_value());
  EXPECT_EQ(entries, 1);
  EXPECT_EQ(manager.reports(),
            (std::vector<ServiceStatusRecord>{Record(ServiceState::kStartPending),
                                              Record(ServiceState::kRunning),
                                              Record(ServiceState::kStopped, 0)}));
  EXPECT_FALSE(flag.IsSet());
}

TEST(ServiceHostTest, AFailedEntryStopsWith1064AndShowsNothing) {
  ScriptedManager manager;
  ServiceStopFlag flag;
  ServiceHost host(manager, flag);
  ASSERT_TRUE(
      host.Run([] { return Status(Err("cannot load enrolled state: missing")); }).has_value());
  EXPECT_EQ(manager.reports(),
            (std::vector<ServiceStatusRecord>{Record(ServiceState::kStartPending),
                                              Record(ServiceState::kStopped, 1064)}));
}

TEST(ServiceHostTest, AnEmptyEntryIsAMissingEntry) {
  ScriptedManager manager;
  ServiceStopFlag flag;
  ServiceHost host(manager, flag);
  ASSERT_TRUE(host.Run(ServiceHost::Entry()).has_value());
  EXPECT_EQ(manager.reports().back(), Record(ServiceState::kStopped, 1064));
}

TEST(ServiceHostTest, NothingRunsWithoutRegistrationOrAFirstReport) {
  for (bool registration_fails : {true, false}) {
    ScriptedManager manager;
    manager.registration_fails = registration_fails;
    manager.reports_fail = !registration_fails;
    ServiceStopFlag flag;
    ServiceHost host(manager, flag);
    bool ran = false;
    EXPECT_TRUE(host.Run([&] {
                      ran = true;
                      return Ok();
                    })
                    .has_value());
    EXPECT_FALSE(ran) << "registration fails: " << registration_fails;
    EXPECT_TRUE(manager.reports().empty());
  }
}

TEST(ServiceHostTest, TheControlTableActsOnTheStopFlag) {
  ScriptedManager manager;
  ServiceStopFlag flag;
  ServiceHost host(manager, flag);
  std::vector<std::uint32_t> answers;
  bool set_before_stop = true;
  ASSERT_TRUE(host.Run([&] {
                    (void)manager.ReportStatus(Record(ServiceState::kRunning));
                    answers.push_back(manager.Control(kServiceControlInterrogate));
                    answers.push_back(manager.Control(2));    // pause
                    answers.push_back(manager.Control(128));  // user-defined
                    set_before_stop = flag.IsSet();
                    answers.push_back(manager.Control(kServiceControlStop));
                    answers.push_back(manager.Control(kServiceControlShutdown));
                    return Ok();
                  })
                  .has_value());
  EXPECT_FALSE(set_before_stop);
  EXPECT_TRUE(flag.IsSet());
  EXPECT_EQ(answers, (std::vector<std::uint32_t>{0, 120, 120, 0, 0}));
  EXPECT_EQ(manager.reports(),
            (std::vector<ServiceStatusRecord>{
                Record(ServiceState::kStartPending), Record(ServiceState::kRunning),
                Record(ServiceState::kStopPending), Record(ServiceState::kStopPending),
                Record(ServiceState::kStopped, 0)}));
}

// SetServiceStatus (Remarks): after SERVICE_STOPPED nothing more may be
// reported. A slow stop-pending report must not let the run loop end and
// the stopped report overtake it, and a stop that arrives once the entry
// has ended by itself reports nothing.
TEST(ServiceHostTest, StoppedIsTheLastReport) {
  for (bool stop_while_running : {true, false}) {
    ScriptedManager manager;
    ServiceStopFlag flag;
    ServiceHost host(manager, flag);
    bool flag_set_at_stop_pending = false;
    manager.on_report = [&](const ServiceStatusRecord& record) {
      if (record != Record(ServiceState::kStopPending)) return;
      flag_set_at_stop_pending = flag.IsSet();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    };
    std::thread control;  // the system's control thread
    ASSERT_TRUE(host.Run([&] {
                      (void)manager.ReportStatus(Record(ServiceState::kRunning));
                      if (!stop_while_running) return Ok();
                      // The run loop waits for the flag, then ends.
                      control = std::thread([&] { manager.Control(kServiceControlStop); });
                      while (!flag.IsSet()) std::this_thread::yield();
                      return Ok();
                    })
                    .has_value());
    if (control.joinable()) control.join();
    if (!stop_while_running) {
      EXPECT_EQ(manager.Control(kServiceControlStop), 0u);
    }
    std::vector<ServiceStatusRecord> expected{Record(ServiceState::kStartPending),
                                              Record(ServiceState::kRunning)};
    if (stop_while_running) expected.push_back(Record(ServiceState::kStopPending));
    expected.push_back(Record(ServiceState::kStopped, 0));
    EXPECT_EQ(manager.reports(), expected) << "stop while running: " << stop_while_running;
    EXPECT_FALSE(flag_set_at_stop_pending);
    EXPECT_TRUE(flag.IsSet());
  }
}

TEST(ServiceHostTest, TheEntryCellIsWrittenOnce) {
  ScriptedManager manager;
  manager.dispatcher_fails = true;
  ServiceStopFlag flag;
  ServiceHost host(manager, flag);
  Status first = host.Run([] { return Ok(); });
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), kNotStartedByServiceControlManagerMessage);
  manager.dispatcher_fails = false;
  Status second = host.Run([] { return Ok(); });
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "service dispatcher already started");
  EXPECT_EQ(manager.dispatcher_calls, 1);
}

TEST(ServiceHostTest, TheEntryPrintsADispatcherFailureAndExitsWithTwo) {
  ScriptedManager manager;
  manager.dispatcher_fails = true;
  ServiceStopFlag flag;
  ServiceHost host(manager, flag);
  std::ostringstream err;
  std::vector<std::string> args{"service", "--state-dir", "state"};
  EXPECT_EQ(RunServiceHost(host, args, DefaultEnv(), DefaultProtectedFiles(), err), 2);
  EXPECT_EQ(err.str(),
            "Quenlow agent: service command must be started by Windows Service Control "
            "Manager\n");
}

TEST(ServiceHostTest, TheServiceEntryDispatchesTheCommandLineAgain) {
  ScriptedManager manager;
  ServiceStopFlag flag;
  ServiceHost host(manager, flag);
  std::ostringstream err;
  // Usage text succeeds (and has nowhere to go); an unknown command fails.
  std::vector<std::string> help{"help"};
  EXPECT_EQ(RunServiceHost(host, help, DefaultEnv(), DefaultProtectedFiles(), err), 0);
  EXPECT_EQ(manager.reports().back(), Record(ServiceState::kStopped, 0));
  EXPECT_EQ(err.str(), "");

  std::vector<std::string> bogus{"bogus"};
  Status failed = RunServiceEntry(bogus, DefaultEnv(), DefaultProtectedFiles(), err);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "unknown command bogus; run with help");
  EXPECT_EQ(err.str(), "");
}

#if defined(_WIN32)
// Outside the service dispatcher there is no status handle, so the command
// itself refuses too, with the same text as the dispatcher's failure.
TEST(ServiceHostTest, TheServiceCommandOutsideTheDispatcherIsRefused) {
  std::ostringstream out, err;
  std::vector<std::string> args{"service", "--state-dir", "state"};
  EXPECT_EQ(RunEntry(args, DefaultEnv(), DefaultProtectedFiles(), out, err), 2);
  EXPECT_EQ(err.str(),
            "Quenlow agent: service command must be started by Windows Service Control "
            "Manager\n");
}

TEST(ServiceHostTest, NoStatusReportWithoutARegisteredService) {
  ServiceControlManager* manager = SystemServiceControlManager();
  ASSERT_NE(manager, nullptr);
  Status report = manager->ReportStatus(StatusRecordFor(ServiceState::kRunning, 0));
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error(), "cannot update Windows service status");
}
#else
// POSIX services run like any command (systemd's notify protocol).
TEST(ServiceHostTest, NoDispatcherOnPosix) { EXPECT_EQ(SystemServiceControlManager(), nullptr); }
#endif

}  // namespace
}  // namespace quenlow
