#pragma once

// The job handlers: what each read-only verb answers once the job pipeline
// has admitted the job and durably recorded its start. Every result is a
// JSON object whose members (also in nested objects) are held in ascending
// byte order of their names. A handler fails only with a reason code;
// whatever else goes wrong inside it is folded into its result as an
// "unavailable" object or record, so such jobs succeed and say what was
// missing.

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"
#include "collector/collector.h"
#include "osquery/osquery_runner.h"
#include "security/defender_probe.h"

namespace quenlow {

namespace handler_reason {
inline constexpr std::string_view kInvalidPayload = "invalid_payload";
inline constexpr std::string_view kNotImplemented = "handler_not_implemented";
inline constexpr std::string_view kCollectorNotConfigured = "collector_not_configured";
inline constexpr std::string_view kSecuritySerializationFailed = "security_serialization_failed";
inline constexpr std::string_view kCollectionSerializationFailed =
    "collection_serialization_failed";
}  // namespace handler_reason

// What the handlers measure with, all borrowed from the run loop for its
// whole life.
struct JobHandlerSources {
  // The collector kept for jobs, separate from the cycle's, so that a
  // metrics.report job does not shorten the next cycle's CPU interval.
  Collector& collector;
  // nullptr when osquery is not configured.
  OsqueryRunner* osquery = nullptr;
  DefenderProbe& defender;
};

// Dispatches one admitted job. The payload must be the empty object, for
// every verb; then inventory.collect, metrics.report, service.status,
// monitoring.snapshot and security.status have handlers, and every other
// verb answers "handler_not_implemented". Blocks while osquery (up to 10 s
// per query) or the antivirus probe (about 20 s) runs.
Result<nlohmann::json> execute_job(JobHandlerSources& sources, std::string_view verb,
                                   const nlohmann::json& payload);

}  // namespace quenlow
