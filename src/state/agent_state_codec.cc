/*
 * Writes the agent's state as JSON text and reads it back. Encoding streams the members into one
 * wiping buffer and then asks the writer whether the text could be read again. Decoding has two
 * stages: while the parser runs, callbacks in the document's shape move the large parts into the
 * state piece by piece; afterwards DecodeRest takes the scalars, the verbs and the pending renewal
 * from the small document that is left. The member names in the encoder, the shape and DecodeRest
 * have to agree.
 */
#include "state/agent_state_codec.h"

#include <limits>

#include "recognizer/recognizer_codec.h"
#include "state/state_records_codec.h"
#include "trust/json_member_reader.h"
#include "trust/json_wipe.h"
#include "trust/strict_json.h"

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
  // Keeps only a reference, so the document must outlive this object.
  explicit DocumentWiper(Json& document) : document_(document) {}
  ~DocumentWiper() { WipeJsonStrings(document_); }
  DocumentWiper(const DocumentWiper&) = delete;
  DocumentWiper& operator=(const DocumentWiper&) = delete;

 private:
  Json& document_;
};

Result<std::set<std::string>> ReadAllowedVerbs(JsonMemberReader& in) {
  ASSIGN_OR_RETURN(std::vector<std::string> verbs, in.TakeStringArray("allowed_verbs"));
  // The set sorts the verbs and drops repeats, so a list that names one twice still loads and is
  // written with it once.
  return std::set<std::string>(std::make_move_iterator(verbs.begin()),
                               std::make_move_iterator(verbs.end()));
}

// Appending keeps the order in which the reader hands over the events. The index serves only to
// name the place in an error, such as pending_events[3].
Status ReadPendingEvent(std::size_t index, Json& value, AgentState& state) {
  std::string where = "pending_events[" + std::to_string(index) + "]";
  ASSIGN_OR_RETURN(OutboundEvent event, ReadOutboundEvent(value, std::move(where)));
  state.pending_events.push_back(std::move(event));
  return Ok();
}

// Inserting with a hint at the end takes constant time while the names ascend. With any other
// order the map still finds the right place, so the order affects speed and not the result.
Status ReadLedgerEntry(std::string_view job_id, Json& value, AgentState& state) {
  std::string where = "job_ledger.";
  where.append(job_id);
  ASSIGN_OR_RETURN(JobLedgerEntry entry, ReadJobLedgerEntry(value, std::move(where)));
  // Names arrive in document order, which for our own files is ascending.
  state.job_ledger.emplace_hint(state.job_ledger.end(), std::string(job_id), std::move(entry));
  return Ok();
}

// A missing member and an explicit null both mean that no renewal is in flight. Anything else must
// parse as a renewal, or the whole decoding fails.
Result<std::optional<PendingRenewal>> ReadOptionalRenewal(JsonMemberReader& in) {
  Json* renewal = in.Find("pending_renewal");
  if (renewal == nullptr || renewal->is_null()) return std::optional<PendingRenewal>();
  ASSIGN_OR_RETURN(PendingRenewal parsed, ReadPendingRenewal(*renewal, "pending_renewal"));
  return std::optional<PendingRenewal>(std::move(parsed));
}

// The state document as the reader builds it: the members of the table, and
// the large parts read into `state` element by element as the reader
// completes them.
JsonShape StateDocumentShape(AgentState& state) {
  std::vector<std::pair<std::string_view, JsonShape>> members;
  // A name left out here would be an unknown member to the reader, which skips those without
  // building them. A new scalar therefore has to be added here as well as to the encoder and
  // DecodeRest.
  for (std::string_view scalar :
       {"generation", "protocol_version", "server_url", "custom_ca_pem", "asset_id", "tenant_id",
        "group_id", "server_job_key_hex", "agent_signing_key_hex", "client_certificate_chain_pem",
        "client_private_key_pem", "max_seen_unix_ms", "next_event_sequence"}) {
    members.emplace_back(scalar, JsonShape::Scalar());
  }
  members.emplace_back("allowed_verbs", JsonShape::List(JsonShape::Scalar()));
  // The callbacks here and for the ledger hold `state` by reference, so it must stay in place
  // until parsing is over.
  members.emplace_back("pending_events",
                       JsonShape::List(OutboundEventShape(),
                                       [&state](std::string_view, std::size_t index, Json& event) {
                                         return ReadPendingEvent(index, event, state);
                                       }));
  members.emplace_back("job_ledger",
                       JsonShape::Map(JobLedgerEntryShape(),
                                      [&state](std::string_view job_id, std::size_t, Json& entry) {
                                        return ReadLedgerEntry(job_id, entry, state);
                                      }));
  members.emplace_back("recognizer", RecognizerShape(state.recognizer));
  members.emplace_back("pending_renewal", PendingRenewalShape());
  return JsonShape::Record(std::move(members));
}

// The members left in the document once the reader has filled the large
// parts of `state`; the document is wiped on every way out.
Status DecodeRest(Json& document, AgentState& state) {
  // Stands before the first read so that an early error return also wipes the members not yet
  // taken.
  DocumentWiper wiper(document);
  ASSIGN_OR_RETURN(JsonMemberReader in, JsonMemberReader::Open(document, ""));
  ASSIGN_OR_RETURN(state.generation, in.Unsigned("generation", kUint64Max));
  // The 16-bit limit is checked before the value is narrowed: 65536 is refused instead of becoming
  // 0.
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
  // This number may be missing, unlike the others read here; the state then keeps its default of
  // 0.
  if (in.Find("max_seen_unix_ms") != nullptr) {
    ASSIGN_OR_RETURN(state.max_seen_unix_ms, in.Signed("max_seen_unix_ms"));
  }
  ASSIGN_OR_RETURN(state.next_event_sequence, in.Unsigned("next_event_sequence", kUint64Max));
  // The elements of these two were read as the reader completed them; what
  // is left is the container, which must be there with the right type.
  RETURN_IF_ERROR(in.RequiredArray("pending_events"));
  RETURN_IF_ERROR(in.RequiredObject("job_ledger"));
  ASSIGN_OR_RETURN(Json * recognizer, in.Required("recognizer"));
  RETURN_IF_ERROR_WRAP(ReadRecognizer(std::move(*recognizer)), "recognizer");
  ASSIGN_OR_RETURN(state.pending_renewal, ReadOptionalRenewal(in));
  return Ok();
}

}  // namespace

Result<SecretString> EncodeAgentState(const AgentState& state) {
  SecretString text;
  RETURN_IF_ERROR(EncodeAgentStateInto(state, text));
  return text;
}

Status EncodeAgentStateInto(const AgentState& state, SecretString& text) {
  // Hands the caller's buffer to the writer so that its storage is reused. Until Take gives it
  // back, `text` holds nothing usable, so no return may be added in between.
  JsonWriter out(std::move(text));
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
  // The secret is passed as a view, which avoids an extra copy in memory that is not wiped.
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
  // The map's ascending order is what makes the decoder's hint at the end fit when this text is
  // read back.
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
  // Asked while the writer still holds its text. Take then returns the buffer whether the answer
  // was good or bad, so the caller keeps the storage either way.
  const Status readable = out.CheckReadable();
  text = out.Take();
  if (!readable.has_value()) {
    // The wipe must come before the resize: setting the length to 0 would leave the secrets in the
    // storage, which stays allocated for the next use.
    SecureWipe(text.data(), text.size());
    text.resize(0);
    return Wrap("state would not read back", readable.error_value());
  }
  return Ok();
}

Result<AgentState> DecodeAgentState(std::string_view text) {
  // Declared before the shape, whose callbacks refer to it. If a later step fails, the partly
  // filled state is dropped and the caller gets only the error.
  AgentState state;
  const JsonShape shape = StateDocumentShape(state);
  StrictJsonOptions options;
  options.shape = &shape;
  ASSIGN_OR_RETURN(Json document, ParseStrictJson(text, options));
  // Has to follow the parsing: DecodeRest checks only that the events and the ledger are there as
  // containers, since their elements are already in `state`.
  RETURN_IF_ERROR(DecodeRest(document, state));
  return state;
}

}  // namespace quenlow
