#pragma once

// One query: check the approved executable, run it as a short-lived child
// with a fixed command line, and collect its standard output within a size
// and a time limit.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "osquery/osquery_config.h"
#include "platform/child_process.h"

namespace quenlow {

// The most output a query may produce; one byte more is read to tell.
inline constexpr std::size_t kMaxOsqueryOutputBytes = 8192;

struct OsqueryTiming {
  // From the start of the child to a complete result.
  std::chrono::milliseconds deadline{10000};
  // Sleep between two looks at the output and the child.
  std::chrono::milliseconds poll_interval{10};
};

// The child's arguments, in order; the SQL text comes last, as given.
std::vector<std::string> OsqueryArguments(std::string_view sql);

// Runs `sql` and returns the child's standard output (at most
// kMaxOsqueryOutputBytes) or a reason code. Every call checks the
// executable again and runs exactly the file it checked. After any failure
// once the child has started, the child is killed and waited for; the
// executable stays open until the child has been waited for.
Result<std::string> run_query(const OsqueryConfig& config, ProcessLauncher& launcher,
                              std::string_view sql, const OsqueryTiming& timing = {});

}  // namespace quenlow
