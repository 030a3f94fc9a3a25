/*
 * Ties the stages of a query together: run_query returns the child's text, query_rows checks it
 * against the query's columns and row limit, and the public methods wrap the rows in a result
 * object. A failure in either stage travels as a reason code, which methods returning plain JSON
 * turn into an unavailable object.
 */
#include "osquery/osquery_runner.h"

#include "osquery/osquery_queries.h"
#include "osquery/osquery_results.h"
#include "osquery/osquery_rows.h"

namespace quenlow {

Result<OsqueryRunner> OsqueryRunner::Create(const std::string& path, std::string_view sha256_text,
                                            ProcessLauncher& launcher, OsqueryTiming timing) {
  ASSIGN_OR_RETURN(OsqueryConfig config, validate_config(path, sha256_text, launcher));
  return OsqueryRunner(std::move(config), launcher, timing);
}

Result<std::string> OsqueryRunner::run_query(std::string_view sql) {
  // The qualifier selects the free function; the bare name would find this member instead.
  return quenlow::run_query(config_, *launcher_, sql, timing_);
}

Result<nlohmann::json> OsqueryRunner::query_rows(const OsqueryQuery& query) {
  ASSIGN_OR_RETURN(std::string output, run_query(query.sql));
  return parse_rows(output, query.columns, query.max_rows);
}

nlohmann::json OsqueryRunner::service_status() {
  auto rows = query_rows(kServicesQuery);
  if (!rows.has_value()) return unavailable_result(rows.error());
  return services_result(std::move(rows).value());
}

nlohmann::json OsqueryRunner::system_events() {
  auto rows = query_rows(kSystemEventsQuery);
  if (!rows.has_value()) return unavailable_result(rows.error());
  return system_events_result(*rows);
}

Result<nlohmann::json> OsqueryRunner::monitoring_snapshot() {
  // Runs first, so a failure here returns before the other two queries start.
  ASSIGN_OR_RETURN(nlohmann::json processes, query_rows(kProcessesQuery));
  // Each query has its own deadline, so with the default 10 s the three can poll for about 30 s.
  nlohmann::json services = service_status();
  nlohmann::json events = system_events();
  return nlohmann::json{{"processes", std::move(processes)},
                        {"services", std::move(services)},
                        {"system_events", std::move(events)}};
}

nlohmann::json OsqueryRunner::os_version() {
  auto output = run_query(kOsVersionQuery.sql);
  if (!output.has_value()) return unavailable_result(output.error());
  // An empty array is an error here, whereas parse_rows would accept it.
  auto row = check_os_version(*output);
  if (!row.has_value()) return unavailable_result(row.error());
  return os_version_result(std::move(row).value());
}

nlohmann::json OsqueryRunner::software() {
  auto rows = query_rows(kSoftwareQuery);
  if (!rows.has_value()) return unavailable_result(rows.error());
  return software_result(std::move(rows).value());
}

}  // namespace quenlow
