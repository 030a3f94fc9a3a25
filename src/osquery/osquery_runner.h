#pragma once

// The osquery runner: the approved executable and the fixed queries the
// run loop and the job handlers ask of it. Queries run one after another on
// the caller's thread; each blocks for at most the deadline (10 s).
//
// Error texts are the bare reason codes of osquery_reasons.h.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "osquery/osquery_config.h"
#include "osquery/osquery_queries.h"
#include "osquery/query_run.h"
#include "platform/child_process.h"

namespace quenlow {

class OsqueryRunner {
 public:
  // Checks the `run` options (validate_config) and verifies the executable
  // once. The launcher must outlive the runner.
  static Result<OsqueryRunner> Create(const std::string& path, std::string_view sha256_text,
                                      ProcessLauncher& launcher, OsqueryTiming timing = {});

  // A configuration that has already been validated.
  OsqueryRunner(OsqueryConfig config, ProcessLauncher& launcher, OsqueryTiming timing = {})
      : config_(std::move(config)), launcher_(&launcher), timing_(timing) {}

  const OsqueryConfig& config() const { return config_; }

  // The child's output (at most 8192 bytes) or a reason code.
  Result<std::string> run_query(std::string_view sql);

  // The services result, or the unavailable object with the reason.
  nlohmann::json service_status();

  // {"processes": rows, "services": ..., "system_events": ...}; fails with
  // the reason when the processes query fails. The other two members fall
  // back to the unavailable object.
  Result<nlohmann::json> monitoring_snapshot();

  // The inventory's `osquery` member: the OS version result or the
  // unavailable object.
  nlohmann::json os_version();

  // The inventory's `software` member: the software result or the
  // unavailable object.
  nlohmann::json software();

 private:
  // Runs a fixed query and checks its rows.
  Result<nlohmann::json> query_rows(const OsqueryQuery& query);
  nlohmann::json system_events();

  OsqueryConfig config_;
  ProcessLauncher* launcher_;
  OsqueryTiming timing_;
};

}  // namespace quenlow
