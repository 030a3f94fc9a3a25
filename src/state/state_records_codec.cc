#include "state/state_records_codec.h"

#include <initializer_list>
#include <limits>
#include <utility>
#include <vector>

#include "state/json_value_writer.h"
#include "trust/json_member_reader.h"

namespace quenlow {
namespace {

using Json = nlohmann::json;

constexpr std::uint64_t kUint16Max = std::numeric_limits<std::uint16_t>::max();

// A record of scalar members only.
JsonShape ScalarRecord(std::initializer_list<std::string_view> names) {
  std::vector<std::pair<std::string_view, JsonShape>> members;
  for (std::string_view name : names) members.emplace_back(name, JsonShape::Scalar());
  return JsonShape::Record(std::move(members));
}

JsonShape JobReportShape() {
  return JsonShape::Record({
      {"job_id", JsonShape::Scalar()},
      {"status", JsonShape::Scalar()},
      {"reason", JsonShape::Scalar()},
      {"result", JsonShape()},
      {"duplicate", JsonShape::Scalar()},
      {"local_log_recorded", JsonShape::Scalar()},
  });
}

}  // namespace

const JsonShape& OutboundEventShape() {
  static const JsonShape shape = JsonShape::Record({
      {"event_id", JsonShape::Scalar()},
      {"captured_at_unix_ms", JsonShape::Scalar()},
      {"kind", JsonShape::Scalar()},
      {"body", JsonShape()},
  });
  return shape;
}

const JsonShape& JobLedgerEntryShape() {
  static const JsonShape shape = JsonShape::Record({
      {"signature_hex", JsonShape::Scalar()},
      {"not_after_unix_ms", JsonShape::Scalar()},
      {"state", JsonShape::Record({
                    {"state", JsonShape::Scalar()},
                    {"started_at_unix_ms", JsonShape::Scalar()},
                    {"report", JobReportShape()},
                })},
  });
  return shape;
}

const JsonShape& PendingRenewalShape() {
  static const JsonShape shape = JsonShape::Record({
      {"request",
       JsonShape::Record({
           {"body", ScalarRecord({"protocol_version", "asset_id", "tenant_id",
                                  "agent_public_key_hex", "mtls_csr_pem", "request_id"})},
           {"agent_signature_hex", JsonShape::Scalar()},
       })},
      {"client_private_key_pem", JsonShape::Scalar()},
  });
  return shape;
}

void WriteOutboundEvent(const OutboundEvent& event, JsonWriter& out) {
  out.BeginObject();
  out.Key("event_id");
  out.String(event.event_id);
  out.Key("captured_at_unix_ms");
  out.Int(event.captured_at_unix_ms);
  out.Key("kind");
  out.String(EventKindName(event.kind));
  out.Key("body");
  WriteJsonValue(event.body, out);
  out.EndObject();
}

Result<OutboundEvent> ReadOutboundEvent(Json& value, std::string where) {
  ASSIGN_OR_RETURN(JsonMemberReader in, JsonMemberReader::Open(value, std::move(where)));
  OutboundEvent event;
  ASSIGN_OR_RETURN(event.event_id, in.TakeString("event_id"));
  ASSIGN_OR_RETURN(event.captured_at_unix_ms, in.Signed("captured_at_unix_ms"));
  ASSIGN_OR_RETURN(std::string kind, in.TakeString("kind"));
  auto parsed_kind = EventKindFromName(kind);
  if (!parsed_kind) return in.Problem("kind", "unknown event kind");
  event.kind = *parsed_kind;
  ASSIGN_OR_RETURN(event.body, in.TakeValue("body"));
  return event;
}

void WriteJobReport(const JobReport& report, JsonWriter& out) {
  out.BeginObject();
  out.Key("job_id");
  out.String(report.job_id);
  out.Key("status");
  out.String(JobStatusName(report.status));
  if (report.reason) {
    out.Key("reason");
    out.String(*report.reason);
  }
  if (report.result) {
    out.Key("result");
    WriteJsonValue(*report.result, out);
  }
  out.Key("duplicate");
  out.Bool(report.duplicate);
  out.Key("local_log_recorded");
  out.Bool(report.local_log_recorded);
  out.EndObject();
}

Result<JobReport> ReadJobReport(Json& value, std::string where) {
  ASSIGN_OR_RETURN(JsonMemberReader in, JsonMemberReader::Open(value, std::move(where)));
  JobReport report;
  ASSIGN_OR_RETURN(report.job_id, in.TakeString("job_id"));
  ASSIGN_OR_RETURN(std::string status, in.TakeString("status"));
  auto parsed_status = JobStatusFromName(status);
  if (!parsed_status) return in.Problem("status", "unknown job status");
  report.status = *parsed_status;
  ASSIGN_OR_RETURN(report.reason, in.TakeOptionalString("reason"));
  if (in.Find("result") != nullptr) {
    ASSIGN_OR_RETURN(report.result, in.TakeValue("result"));
  }
  ASSIGN_OR_RETURN(report.duplicate, in.OptionalBool("duplicate", false));
  ASSIGN_OR_RETURN(report.local_log_recorded, in.OptionalBool("local_log_recorded", false));
  return report;
}

Json JobReportAsJsonValue(const JobReport& report) {
  Json value = Json::object();
  value["job_id"] = report.job_id;
  value["status"] = std::string(JobStatusName(report.status));
  if (report.reason) value["reason"] = *report.reason;
  if (report.result) value["result"] = *report.result;
  value["duplicate"] = report.duplicate;
  value["local_log_recorded"] = report.local_log_recorded;
  return value;
}

void WriteJobLedgerEntry(const JobLedgerEntry& entry, JsonWriter& out) {
  out.BeginObject();
  out.Key("signature_hex");
  out.String(entry.signature_hex);
  out.Key("not_after_unix_ms");
  out.Int(entry.not_after_unix_ms);
  out.Key("state");
  out.BeginObject();
  if (const auto* started = std::get_if<JobStarted>(&entry.state)) {
    out.Key("state");
    out.String("started");
    out.Key("started_at_unix_ms");
    out.Int(started->started_at_unix_ms);
  } else {
    out.Key("state");
    out.String("finished");
    out.Key("report");
    WriteJobReport(std::get<JobFinished>(entry.state).report, out);
  }
  out.EndObject();
  out.EndObject();
}

namespace {

// The tag may stand anywhere in the object; members other than the tag and
// the variant's own member are ignored.
Result<JobLedgerState> ReadJobLedgerState(Json& value, std::string where) {
  ASSIGN_OR_RETURN(JsonMemberReader in, JsonMemberReader::Open(value, std::move(where)));
  ASSIGN_OR_RETURN(std::string tag, in.TakeString("state"));
  if (tag == "started") {
    JobStarted started;
    ASSIGN_OR_RETURN(started.started_at_unix_ms, in.Signed("started_at_unix_ms"));
    return JobLedgerState(started);
  }
  if (tag == "finished") {
    ASSIGN_OR_RETURN(Json * report, in.Required("report"));
    ASSIGN_OR_RETURN(JobReport parsed, ReadJobReport(*report, in.PlaceOf("report")));
    return JobLedgerState(JobFinished{std::move(parsed)});
  }
  return in.Problem("state", "unknown job ledger state");
}

}  // namespace

Result<JobLedgerEntry> ReadJobLedgerEntry(Json& value, std::string where) {
  ASSIGN_OR_RETURN(JsonMemberReader in, JsonMemberReader::Open(value, std::move(where)));
  JobLedgerEntry entry;
  ASSIGN_OR_RETURN(entry.signature_hex, in.TakeString("signature_hex"));
  ASSIGN_OR_RETURN(entry.not_after_unix_ms, in.Signed("not_after_unix_ms"));
  ASSIGN_OR_RETURN(Json * state, in.Required("state"));
  ASSIGN_OR_RETURN(entry.state, ReadJobLedgerState(*state, in.PlaceOf("state")));
  return entry;
}

void WriteRenewalBody(const RenewalBody& body, JsonWriter& out) {
  out.BeginObject();
  out.Key("protocol_version");
  out.Uint(body.protocol_version);
  out.Key("asset_id");
  out.String(body.asset_id);
  out.Key("tenant_id");
  out.String(body.tenant_id);
  out.Key("agent_public_key_hex");
  out.String(body.agent_public_key_hex);
  out.Key("mtls_csr_pem");
  out.String(body.mtls_csr_pem);
  out.Key("request_id");
  out.String(body.request_id);
  out.EndObject();
}

Result<RenewalBody> ReadRenewalBody(Json& value, std::string where) {
  ASSIGN_OR_RETURN(JsonMemberReader in, JsonMemberReader::Open(value, std::move(where)));
  RenewalBody body;
  ASSIGN_OR_RETURN(std::uint64_t version, in.Unsigned("protocol_version", kUint16Max));
  body.protocol_version = static_cast<std::uint16_t>(version);
  ASSIGN_OR_RETURN(body.asset_id, in.TakeString("asset_id"));
  ASSIGN_OR_RETURN(body.tenant_id, in.TakeString("tenant_id"));
  ASSIGN_OR_RETURN(body.agent_public_key_hex, in.TakeString("agent_public_key_hex"));
  ASSIGN_OR_RETURN(body.mtls_csr_pem, in.TakeString("mtls_csr_pem"));
  ASSIGN_OR_RETURN(body.request_id, in.TakeString("request_id"));
  return body;
}

void WriteRenewalRequest(const RenewalRequest& request, JsonWriter& out) {
  out.BeginObject();
  out.Key("body");
  WriteRenewalBody(request.body, out);
  out.Key("agent_signature_hex");
  out.String(request.agent_signature_hex);
  out.EndObject();
}

Result<RenewalRequest> ReadRenewalRequest(Json& value, std::string where) {
  ASSIGN_OR_RETURN(JsonMemberReader in, JsonMemberReader::Open(value, std::move(where)));
  RenewalRequest request;
  ASSIGN_OR_RETURN(Json * body, in.Required("body"));
  ASSIGN_OR_RETURN(request.body, ReadRenewalBody(*body, in.PlaceOf("body")));
  ASSIGN_OR_RETURN(request.agent_signature_hex, in.TakeString("agent_signature_hex"));
  return request;
}

void WritePendingRenewal(const PendingRenewal& renewal, JsonWriter& out) {
  out.BeginObject();
  out.Key("request");
  WriteRenewalRequest(renewal.request, out);
  out.Key("client_private_key_pem");
  out.String(renewal.client_private_key_pem.view());
  out.EndObject();
}

Result<PendingRenewal> ReadPendingRenewal(Json& value, std::string where) {
  ASSIGN_OR_RETURN(JsonMemberReader in, JsonMemberReader::Open(value, std::move(where)));
  PendingRenewal renewal;
  ASSIGN_OR_RETURN(Json * request, in.Required("request"));
  ASSIGN_OR_RETURN(renewal.request, ReadRenewalRequest(*request, in.PlaceOf("request")));
  ASSIGN_OR_RETURN(renewal.client_private_key_pem, in.TakeSecretString("client_private_key_pem"));
  return renewal;
}

}  // namespace quenlow
