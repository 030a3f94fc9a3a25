// The request side of the sync exchange: range checks, the body as a value
// for signing, and the envelope as sent.

#include <initializer_list>

#include "base/json_writer.h"
#include "state/state_records_codec.h"
#include "transport/sync_messages.h"
#include "trust/canonical_json.h"

namespace quenlow {
namespace {

using json = nlohmann::json;

Status CheckEmbedded(const json& value) {
  RETURN_IF_ERROR_WRAP(CanonicalJson::CheckEmbeddedValue(value), kUnsafeEmbeddedValuePrefix);
  return Ok();
}

void WriteHeartbeat(const Heartbeat& h, JsonWriter& out) {
  out.BeginObject();
  out.Key("uptime_seconds");
  out.Uint(h.uptime_seconds);
  out.Key("host_cpu_basis_points");
  out.Uint(h.host_cpu_basis_points);
  out.Key("agent_cpu_basis_points");
  out.Uint(h.agent_cpu_basis_points);
  out.Key("agent_rss_bytes");
  out.Uint(h.agent_rss_bytes);
  out.Key("memory_used_bytes");
  out.Uint(h.memory_used_bytes);
  out.Key("memory_total_bytes");
  out.Uint(h.memory_total_bytes);
  out.Key("disk_available_bytes");
  out.Uint(h.disk_available_bytes);
  out.Key("disk_total_bytes");
  out.Uint(h.disk_total_bytes);
  out.Key("recognizer_state_bytes");
  out.Uint(h.recognizer_state_bytes);
  out.Key("spool_depth");
  out.Uint(h.spool_depth);
  out.EndObject();
}

void WriteBody(const SyncBody& body, JsonWriter& out) {
  out.BeginObject();
  out.Key("protocol_version");
  out.Uint(body.protocol_version);
  out.Key("asset_id");
  out.String(body.asset_id);
  out.Key("sent_at_unix_ms");
  out.Int(body.sent_at_unix_ms);
  out.Key("agent_version");
  out.String(body.agent_version);
  out.Key("accept_jobs");
  out.Bool(body.accept_jobs);
  out.Key("heartbeat");
  WriteHeartbeat(body.heartbeat, out);
  out.Key("events");
  out.BeginArray();
  for (const OutboundEvent& event : body.events) WriteOutboundEvent(event, out);
  out.EndArray();
  out.EndObject();
}

json HeartbeatValue(const Heartbeat& h) {
  json value = json::object();
  value["uptime_seconds"] = h.uptime_seconds;
  value["host_cpu_basis_points"] = h.host_cpu_basis_points;
  value["agent_cpu_basis_points"] = h.agent_cpu_basis_points;
  value["agent_rss_bytes"] = h.agent_rss_bytes;
  value["memory_used_bytes"] = h.memory_used_bytes;
  value["memory_total_bytes"] = h.memory_total_bytes;
  value["disk_available_bytes"] = h.disk_available_bytes;
  value["disk_total_bytes"] = h.disk_total_bytes;
  value["recognizer_state_bytes"] = h.recognizer_state_bytes;
  value["spool_depth"] = h.spool_depth;
  return value;
}

json EventValue(const OutboundEvent& event) {
  json value = json::object();
  value["event_id"] = event.event_id;
  value["captured_at_unix_ms"] = event.captured_at_unix_ms;
  value["kind"] = std::string(EventKindName(event.kind));
  value["body"] = event.body;
  return value;
}

}  // namespace

Status CheckSyncBodyValues(const SyncBody& body) {
  RETURN_IF_ERROR(CheckEmbedded(json(body.sent_at_unix_ms)));
  const Heartbeat& h = body.heartbeat;
  for (std::uint64_t figure : {h.uptime_seconds, h.agent_rss_bytes, h.memory_used_bytes,
                               h.memory_total_bytes, h.disk_available_bytes, h.disk_total_bytes}) {
    RETURN_IF_ERROR(CheckEmbedded(json(figure)));
  }
  for (const OutboundEvent& event : body.events) {
    RETURN_IF_ERROR(CheckEmbedded(json(event.captured_at_unix_ms)));
    RETURN_IF_ERROR(CheckEmbedded(event.body));
  }
  return Ok();
}

json ToJsonValue(const SyncBody& body) {
  json value = json::object();
  value["protocol_version"] = body.protocol_version;
  value["asset_id"] = body.asset_id;
  value["sent_at_unix_ms"] = body.sent_at_unix_ms;
  value["agent_version"] = body.agent_version;
  value["accept_jobs"] = body.accept_jobs;
  value["heartbeat"] = HeartbeatValue(body.heartbeat);
  json events = json::array();
  events.get_ref<json::array_t&>().reserve(body.events.size());
  for (const OutboundEvent& event : body.events) events.push_back(EventValue(event));
  value["events"] = std::move(events);
  return value;
}

SecretString SyncRequestJson(const SyncBody& body, std::string_view signature_hex) {
  JsonWriter out;
  out.BeginObject();
  out.Key("body");
  WriteBody(body, out);
  out.Key("agent_signature_hex");
  out.String(signature_hex);
  out.EndObject();
  return out.Take();
}

}  // namespace quenlow
