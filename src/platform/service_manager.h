#pragma once

// The service manager that started the agent's `service` command: systemd's
// notify protocol on Linux (the Windows service control manager has its own
// host). The run loop reports when it is ready and when it is stopping.

#include <memory>
#include <string_view>

#include "base/result.h"

namespace quenlow {

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Start-up has finished and the first cycle begins.
  virtual Status NotifyReady() = 0;
  // An orderly stop has begun.
  virtual Status NotifyStopping() = 0;
};

// The error when the process was not started by a service manager.
inline constexpr std::string_view kNotStartedByServiceManagerMessage =
    "service command must be started by the systemd service manager";

// Connects to the manager named by the environment (NOTIFY_SOCKET) and
// removes that variable, so that child processes cannot speak for the agent.
// Fails with kNotStartedByServiceManagerMessage when there is none.
Result<std::unique_ptr<ServiceManager>> ConnectServiceManager();

}  // namespace quenlow
