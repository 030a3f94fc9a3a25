/*
 * Runs the handler of one verb and returns its JSON or a reason code. execute_job checks the
 * payload, matches the verb and passes the shared sources to one handler. The two verbs that rest
 * wholly on osquery fail when it is not configured, while the inventory then just has fewer
 * members. For metrics and security status, the measurement is taken first, and an exception while
 * its JSON is built becomes a reason code.
 */
#include "collector/execute_job.h"

#include <cmath>
#include <exception>
#include <string>

namespace quenlow {
namespace {

using Json = nlohmann::json;

// Single-precision figures are widened to double; a value that is not a
// finite number has no JSON form and is written as null.
Json FiniteOrNull(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

Json MetricsReport(const MetricsSample& sample) {
  Json report = Json::object();
  // Widening keeps the exact single-precision value, so 0.1f becomes about 0.100000001 in the
  // report.
  report["cpu_usage_percent"] = FiniteOrNull(static_cast<double>(sample.cpu_usage_percent));
  report["agent_cpu_usage_percent"] =
      FiniteOrNull(static_cast<double>(sample.agent_cpu_usage_percent));
  report["agent_rss_bytes"] = sample.agent_rss_bytes;
  report["memory_used_bytes"] = sample.memory_used_bytes;
  report["memory_total_bytes"] = sample.memory_total_bytes;
  report["disk_available_bytes"] = sample.disk_available_bytes;
  report["disk_total_bytes"] = sample.disk_total_bytes;
  // Null covers two cases here: no disk had a non-zero total, or the figure is not finite. The
  // value may be read only after has_value.
  report["worst_disk_used_percent"] = sample.worst_disk_used_percent.has_value()
                                          ? FiniteOrNull(*sample.worst_disk_used_percent)
                                          : Json(nullptr);
  return report;
}

Result<Json> CollectInventory(JobHandlerSources& sources) {
  Json inventory = sources.collector.host_inventory();
  // Without osquery the two members are absent, not null, and the job still succeeds with the host
  // part.
  if (sources.osquery != nullptr) {
    inventory["osquery"] = sources.osquery->os_version();
    inventory["software"] = sources.osquery->software();
  }
  return inventory;
}

Result<Json> ReportMetrics(JobHandlerSources& sources) {
  // Each call also refreshes the CPU figures of this collector, so the next metrics job measures
  // from here.
  const MetricsSample sample = sources.collector.collect_metrics();
  try {
    return MetricsReport(sample);
  } catch (const std::exception&) {
    return Reason(handler_reason::kCollectionSerializationFailed);
  }
}

Result<Json> ServiceStatus(JobHandlerSources& sources) {
  if (sources.osquery == nullptr) return Reason(handler_reason::kCollectorNotConfigured);
  return sources.osquery->service_status();
}

Result<Json> MonitoringSnapshot(JobHandlerSources& sources) {
  if (sources.osquery == nullptr) return Reason(handler_reason::kCollectorNotConfigured);
  return sources.osquery->monitoring_snapshot();
}

Result<Json> SecurityStatus(JobHandlerSources& sources) {
  const DefenderStatus status = sources.defender.probe_defender();
  try {
    auto json = DefenderStatusJson(status);
    // An error result and an exception both end in the same reason code, so the report does not
    // tell them apart.
    if (!json.has_value()) return Reason(handler_reason::kSecuritySerializationFailed);
    return std::move(json).value();
  } catch (const std::exception&) {
    return Reason(handler_reason::kSecuritySerializationFailed);
  }
}

}  // namespace

Result<Json> execute_job(JobHandlerSources& sources, std::string_view verb, const Json& payload) {
  // No verb takes parameters: anything but {} is refused before any handler
  // looks at the verb.
  if (!payload.is_object() || !payload.empty()) return Reason(handler_reason::kInvalidPayload);
  // Verbs are compared byte for byte, so a different case or a stray space falls through to the
  // last line. A new verb needs its own branch here.
  if (verb == "inventory.collect") return CollectInventory(sources);
  if (verb == "service.status") return ServiceStatus(sources);
  if (verb == "monitoring.snapshot") return MonitoringSnapshot(sources);
  if (verb == "security.status") return SecurityStatus(sources);
  if (verb == "metrics.report") return ReportMetrics(sources);
  return Reason(handler_reason::kNotImplemented);
}

}  // namespace quenlow
