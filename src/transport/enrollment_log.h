#pragma once

// Where enrollment records what it did in the local action log. An
// interface, so that the command wires in the shared log writer and tests
// can watch the entries or make the writes fail.

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/env.h"
#include "platform/protected_files.h"

namespace quenlow {

struct EnrollmentLogEntry {
  std::string action;
  std::string asset_id;
  std::string outcome;
  UnixMillis at_unix_ms = 0;
  std::optional<std::string> reason;
};

class EnrollmentLog {
 public:
  virtual ~EnrollmentLog() = default;
  virtual Status Append(const std::string& log_path, const EnrollmentLogEntry& entry) = 0;
};

// One log line: "at_unix_ms=.. action=.. asset_id=.. job_id=- verb=-
// outcome=.. reason=.." and a line feed, each text escaped (at most 512
// characters; tab, line feed, carriage return, quotes and backslash
// escaped; other characters outside printable ASCII as \u{hex}).
std::string FormatLogLine(const EnrollmentLogEntry& entry);

// Appends lines to the protected log file under its lock file
// ("<log>.lock", waited for), flushed to stable storage before returning.
class ProtectedFileEnrollmentLog final : public EnrollmentLog {
 public:
  explicit ProtectedFileEnrollmentLog(ProtectedFiles& files) : files_(files) {}
  Status Append(const std::string& log_path, const EnrollmentLogEntry& entry) override;

 private:
  ProtectedFiles& files_;
};

}  // namespace quenlow
