#include "main/service_host.h"

#include <string>

namespace quenlow {

Status ServiceHost::Run(Entry entry) {
  {
    std::lock_guard lock(entry_mutex_);
    if (entry_filled_) return Err(std::string(kDispatcherAlreadyStartedMessage));
    entry_filled_ = true;
    entry_ = std::move(entry);
  }
  return manager_.RunDispatcher([this] { ServiceMain(); });
}

void ServiceHost::ServiceMain() {
  // Without a handle nothing can be reported: the manager sees the service
  // fail to start.
  if (!manager_
           .RegisterControlHandler([this](std::uint32_t control) { return HandleControl(control); })
           .has_value()) {
    return;
  }
  if (!Report(ServiceState::kStartPending, kServiceNoError).has_value()) return;

  Entry entry;
  {
    std::lock_guard lock(entry_mutex_);
    entry = entry_;
  }
  // The error text has no reader inside a service; the exit code tells the
  // manager, and the local action log holds what the run loop did.
  const Status result = entry ? entry() : Err(std::string(kMissingServiceEntryMessage));
  std::lock_guard lock(report_mutex_);
  (void)Report(ServiceState::kStopped,
               result.has_value() ? kServiceNoError : kServiceExceptionInService);
  stopped_reported_ = true;
}

std::uint32_t ServiceHost::HandleControl(std::uint32_t control) {
  const ControlResponse response = RespondToControl(control);
  if (response.stop) {
    // Stop-pending goes out before the flag wakes the run loop: once the
    // flag is set the service main function may report SERVICE_STOPPED at
    // any moment, and nothing may be reported after that (SetServiceStatus,
    // Remarks: a service that has reported SERVICE_STOPPED is done and may
    // be ended at once). A stop that arrives after the entry has ended by
    // itself reports nothing.
    {
      std::lock_guard lock(report_mutex_);
      if (!stopped_reported_) (void)Report(ServiceState::kStopPending, kServiceNoError);
    }
    stop_flag_.Set();
  }
  return response.result;
}

Status ServiceHost::Report(ServiceState state, std::uint32_t exit_code) {
  return manager_.ReportStatus(StatusRecordFor(state, exit_code));
}

}  // namespace quenlow
