#pragma once

// Runs the agent as a Windows service. The `service` branch of the entry
// hands the main thread to the service dispatcher; the service main
// function (on a dispatcher thread) registers the control handler, reports
// start-pending, runs the service entry (the whole `service` command on a
// runtime of its own) and reports stopped with exit code 0, or 1064 when
// the entry failed. A stop or shutdown request reports stop-pending, then
// sets the ServiceStopFlag, which wakes the run loop; stopped is always the
// last report.

#include <functional>
#include <mutex>
#include <string_view>

#include "base/result.h"
#include "main/service_stop_flag.h"
#include "platform/service_control.h"

namespace quenlow {

inline constexpr std::string_view kDispatcherAlreadyStartedMessage =
    "service dispatcher already started";
inline constexpr std::string_view kMissingServiceEntryMessage = "missing service entry";

class ServiceHost {
 public:
  using Entry = std::function<Status()>;

  ServiceHost(ServiceControlManager& manager, ServiceStopFlag& stop_flag)
      : manager_(manager), stop_flag_(stop_flag) {}
  ServiceHost(const ServiceHost&) = delete;
  ServiceHost& operator=(const ServiceHost&) = delete;

  // Fills the write-once entry cell and runs the dispatcher until the
  // service has stopped. Fails with kDispatcherAlreadyStartedMessage on a
  // second call, and with the dispatcher's error when the process was not
  // started by the service control manager.
  Status Run(Entry entry);

 private:
  void ServiceMain();
  std::uint32_t HandleControl(std::uint32_t control);
  Status Report(ServiceState state, std::uint32_t exit_code);

  ServiceControlManager& manager_;
  ServiceStopFlag& stop_flag_;
  // Orders the control handler's stop-pending before the final stopped.
  std::mutex report_mutex_;
  bool stopped_reported_ = false;
  std::mutex entry_mutex_;
  bool entry_filled_ = false;
  Entry entry_;
};

}  // namespace quenlow
