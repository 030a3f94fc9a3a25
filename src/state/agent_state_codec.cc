#include "state/agent_state_codec.h"

#include <limits>

#include "recognizer/recognizer_codec.h"
#include "state/json_value_writer.h"
#include "state/state_json_parser.h"
#include "state/state_records_codec.h"
#include "trust/json_member_reader.h"

namespace quenlow {
namespace {

using Json = nlohmann::json;

constexpr std::uint64_t kUint16Max = std::numeric_limits<std::uint16_t>::max();
constexpr std::uint64_t kUint64Max = std::numeric_limits<std::uint64_t>::max();

void WriteOptionalString(const std::optional<std::string>& text, JsonWriter& out) {
  if (text) {
    out.String(*text);
  } else {
    out.Null();
  }
}

// Wipes what is left of a parsed document on every way out of the decoder,
// so the secret members never outlive it in unwiped memory.
class DocumentWiper {
 public:
  explicit DocumentWiper(Json& document) : document_(document) {}
  ~DocumentWiper() { WipeJsonStrings(document_); }
  DocumentWiper(const DocumentWiper&) = delete;
  DocumentWiper& operator=(const DocumentWiper&) = delete;

 private:
  Json& document_;
};

Result<std::set<std::string>> ReadAllowedVerbs(JsonMemberReader& in) {
  ASSIGN_OR_RETURN(std::vector<std::string> verbs, in.TakeStringArray("allowed_verbs"));
  return std::set<std::string>(std::make_move_iterator(verbs.begin()),
                               std::make_move_iterator(verbs.end()));
}

Result<std::vector<OutboundEvent>> ReadPendingEvents(JsonMemberReader& in) {
  ASSIGN_OR_RETURN(Json * events, in.RequiredArray("pending_events"));
  std::vector<OutboundEvent> result;
  result.reserve(events->size());
  for (std::size_t i = 0; i < events->size(); ++i) {
    std::string where = "pending_events[" + std::to_string(i) + "]";
    ASSIGN_OR_RETURN(OutboundEvent event, ReadOutboundEvent((*events)[i], std::move(where)));
    result.push_back(std::move(event));
  }
  return result;
}

Result<std::map<std::string, JobLedgerEntry>> ReadJobLedger(JsonMemberReader& in) {
  ASSIGN_OR_RETURN(Json * ledger, in.RequiredObject("job_ledger"));
  std::map<std::string, JobLedgerEntry> result;
  for (auto it = ledger->begin(); it != ledger->end(); ++it) {
    ASSIGN_OR_RETURN(JobLedgerEntry entry,
                     ReadJobLedgerEntry(it.value(), "job_ledger." + it.key()));
    // The document's map is ordered like ours, so every insertion is at the end.
    result.emplace_hint(result.end(), it.key(), std::move(entry));
  }
  return result;
}

Result<std::optional<PendingRenewal>> ReadOptionalRenewal(JsonMemberReader& in) {
  Json* renewal = in.Find("pending_renewal");
  if (renewal == nullptr || renewal->is_null()) return std::optional<PendingRenewal>();
  ASSIGN_OR_RETURN(PendingRenewal parsed, ReadPendingRenewal(*renewal, "pending_renewal"));
  return std::optional<PendingRenewal>(std::move(parsed));
}

}  // namespace

SecretString EncodeAgentState(const AgentState& state) {
  JsonWriter out;
  out.BeginObject();
  out.Key("generation");
  out.Uint(state.generation);
  out.Key("protocol_version");
  out.Uint(state.protocol_version);
  out.Key("server_url");
  out.String(state.server_url);
  out.Key("custom_ca_pem");
  WriteOptionalString(state.custom_ca_pem, out);
  out.Key("asset_id");
  out.String(state.asset_id);
  out.Key("tenant_id");
  out.String(state.tenant_id);
  out.Key("group_id");
  WriteOptionalString(state.group_id, out);
  out.Key("allowed_verbs");
  out.BeginArray();
  for (const std::string& verb : state.allowed_verbs) out.String(verb);
  out.EndArray();
  out.Key("server_job_key_hex");
  out.String(state.server_job_key_hex);
  out.Key("agent_signing_key_hex");
  out.String(state.agent_signing_key_hex.view());
  out.Key("client_certificate_chain_pem");
  out.String(state.client_certificate_chain_pem);
  out.Key("client_private_key_pem");
  out.String(state.client_private_key_pem.view());
  out.Key("max_seen_unix_ms");
  out.Int(state.max_seen_unix_ms);
  out.Key("next_event_sequence");
  out.Uint(state.next_event_sequence);
  out.Key("pending_events");
  out.BeginArray();
  for (const OutboundEvent& event : state.pending_events) WriteOutboundEvent(event, out);
  out.EndArray();
  out.Key("job_ledger");
  out.BeginObject();
  for (const auto& [job_id, entry] : state.job_ledger) {
    out.Key(job_id);
    WriteJobLedgerEntry(entry, out);
  }
  out.EndObject();
  out.Key("recognizer");
  WriteRecognizer(state.recognizer, out);
  out.Key("pending_renewal");
  if (state.pending_renewal) {
    WritePendingRenewal(*state.pending_renewal, out);
  } else {
    out.Null();
  }
  out.EndObject();
  return out.Take();
}

Result<AgentState> DecodeAgentStateDocument(Json document) {
  DocumentWiper wiper(document);
  ASSIGN_OR_RETURN(JsonMemberReader in, JsonMemberReader::Open(document, ""));
  AgentState state;
  ASSIGN_OR_RETURN(state.generation, in.Unsigned("generation", kUint64Max));
  ASSIGN_OR_RETURN(std::uint64_t version, in.Unsigned("protocol_version", kUint16Max));
  state.protocol_version = static_cast<std::uint16_t>(version);
  ASSIGN_OR_RETURN(state.server_url, in.TakeString("server_url"));
  ASSIGN_OR_RETURN(state.custom_ca_pem, in.TakeNullableString("custom_ca_pem"));
  ASSIGN_OR_RETURN(state.asset_id, in.TakeString("asset_id"));
  ASSIGN_OR_RETURN(state.tenant_id, in.TakeString("tenant_id"));
  ASSIGN_OR_RETURN(state.group_id, in.TakeNullableString("group_id"));
  ASSIGN_OR_RETURN(state.allowed_verbs, ReadAllowedVerbs(in));
  ASSIGN_OR_RETURN(state.server_job_key_hex, in.TakeString("server_job_key_hex"));
  ASSIGN_OR_RETURN(state.agent_signing_key_hex, in.TakeSecretString("agent_signing_key_hex"));
  ASSIGN_OR_RETURN(state.client_certificate_chain_pem,
                   in.TakeString("client_certificate_chain_pem"));
  ASSIGN_OR_RETURN(state.client_private_key_pem, in.TakeSecretString("client_private_key_pem"));
  if (in.Find("max_seen_unix_ms") != nullptr) {
    ASSIGN_OR_RETURN(state.max_seen_unix_ms, in.Signed("max_seen_unix_ms"));
  }
  ASSIGN_OR_RETURN(state.next_event_sequence, in.Unsigned("next_event_sequence", kUint64Max));
  ASSIGN_OR_RETURN(state.pending_events, ReadPendingEvents(in));
  ASSIGN_OR_RETURN(state.job_ledger, ReadJobLedger(in));
  ASSIGN_OR_RETURN(Json * recognizer, in.Required("recognizer"));
  ASSIGN_OR_RETURN_WRAP(state.recognizer, ReadRecognizer(std::move(*recognizer)), "recognizer");
  ASSIGN_OR_RETURN(state.pending_renewal, ReadOptionalRenewal(in));
  return state;
}

Result<AgentState> DecodeAgentState(std::string_view text) {
  ASSIGN_OR_RETURN(Json document, ParseStateJson(text));
  return DecodeAgentStateDocument(std::move(document));
}

}  // namespace quenlow
