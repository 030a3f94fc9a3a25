// The Windows service control manager gets a host of its own (the service
// dispatcher owns the main thread); until it exists, the `service` command
// fails cleanly instead of pretending to run under a manager.

#include "platform/service_manager.h"

namespace quenlow {

Result<std::unique_ptr<ServiceManager>> ConnectServiceManager() {
  return Err("service command is not supported on Windows yet");
}

}  // namespace quenlow
