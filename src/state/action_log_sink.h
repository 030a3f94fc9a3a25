#pragma once

// Where a command's action log entries go. Commands take this interface so
// that tests can watch the entries or make the writes fail; the agent itself
// uses LocalActionLogSink.

#include <string>

#include "base/result.h"
#include "platform/protected_files.h"
#include "state/action_log_line.h"
#include "state/local_action_log.h"

namespace quenlow {

class ActionLogSink {
 public:
  virtual ~ActionLogSink() = default;
  virtual Status Append(const std::string& log_path, const ActionLogEntry& entry) = 0;
};

// Appends to the protected, locked, rotating local action log.
class LocalActionLogSink final : public ActionLogSink {
 public:
  explicit LocalActionLogSink(ProtectedFiles& files) : files_(files) {}
  Status Append(const std::string& log_path, const ActionLogEntry& entry) override {
    return LocalActionLog::append(files_, log_path, entry);
  }

 private:
  ProtectedFiles& files_;
};

}  // namespace quenlow
