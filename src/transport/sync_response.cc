// The reply side of the sync exchange. The reply is read with two bounds in
// force while the text is parsed (64 acknowledgements, 64 jobs), so a hostile
// reply costs no more than a full one; everything else is checked on the
// parsed document, member by member.

#include <array>
#include <limits>

#include "transport/post_json.h"
#include "transport/sync_messages.h"
#include "trust/json_member_reader.h"
#include "trust/strict_json.h"

namespace quenlow {
namespace {

using json = nlohmann::json;

constexpr std::string_view kJobsExpected = "at most 64 bounded signed jobs";
constexpr std::string_view kIdsExpected = "at most 64 bounded event IDs";

// The members of a signed job, in the order of its array form.
constexpr std::array<std::string_view, 7> kSignedJobMembers = {
    "protocol_version", "id", "asset_id", "verb", "payload", "not_after_unix_ms", "signature_hex"};

const StrictJsonOptions& ReplyOptions() {
  static const StrictJsonOptions options = [] {
    StrictJsonOptions o;
    o.oversized_integers_as_floats = true;
    o.root_array_bounds = {
        {"acknowledged_event_ids", kMaxAcknowledgementsPerSync,
         "too many event acknowledgements in one sync"},
        {"jobs", kMaxJobsPerSync, "too many jobs in one sync"},
    };
    return o;
  }();
  return options;
}

Result<std::uint16_t> ReadVersion(JsonMemberReader& in) {
  ASSIGN_OR_RETURN(std::uint64_t version,
                   in.Unsigned("protocol_version", std::numeric_limits<std::uint16_t>::max()));
  return static_cast<std::uint16_t>(version);
}

Result<std::vector<std::string>> ReadAcknowledgements(JsonMemberReader& in) {
  constexpr std::string_view kName = "acknowledged_event_ids";
  std::vector<std::string> ids;
  json* member = in.Find(kName);
  if (member == nullptr) return ids;
  if (!member->is_array()) return in.Mistyped(kName, kIdsExpected);
  ids.reserve(member->size());
  for (json& element : *member) {
    if (!element.is_string()) return in.Mistyped(kName, kIdsExpected);
    std::string& id = element.get_ref<std::string&>();
    if (id.empty() || id.size() > kMaxAcknowledgedIdBytes) {
      return Err("event acknowledgement ID is invalid");
    }
    ids.push_back(std::move(id));
  }
  return ids;
}

Result<SignedJob> ReadJobObject(json& value) {
  ASSIGN_OR_RETURN(JsonMemberReader in,
                   JsonMemberReader::Open(value, "SignedJob", JsonMemberWording::kField));
  SignedJob job;
  ASSIGN_OR_RETURN(job.protocol_version, ReadVersion(in));
  ASSIGN_OR_RETURN(job.id, in.TakeString("id"));
  ASSIGN_OR_RETURN(job.asset_id, in.TakeString("asset_id"));
  ASSIGN_OR_RETURN(job.verb, in.TakeString("verb"));
  ASSIGN_OR_RETURN(job.payload, in.TakeValue("payload"));
  ASSIGN_OR_RETURN(job.not_after_unix_ms, in.Signed("not_after_unix_ms"));
  ASSIGN_OR_RETURN(job.signature_hex, in.TakeString("signature_hex"));
  return job;
}

// The array form holds the seven values in declared order; it is read as the
// object it stands for, so both forms give the same errors.
Result<SignedJob> ReadJobArray(json& values) {
  auto& elements = values.get_ref<json::array_t&>();
  if (elements.size() != kSignedJobMembers.size()) {
    return Err("invalid length " + std::to_string(elements.size()) +
               ", expected struct SignedJob with 7 elements");
  }
  json object = json::object();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    object[std::string(kSignedJobMembers[i])] = std::move(elements[i]);
  }
  return ReadJobObject(object);
}

Result<std::vector<SignedJob>> ReadJobs(JsonMemberReader& in) {
  constexpr std::string_view kName = "jobs";
  std::vector<SignedJob> jobs;
  json* member = in.Find(kName);
  if (member == nullptr) return jobs;
  if (!member->is_array()) return in.Mistyped(kName, kJobsExpected);
  jobs.reserve(member->size());
  for (json& element : *member) {
    if (element.is_object()) {
      ASSIGN_OR_RETURN(SignedJob job, ReadJobObject(element));
      jobs.push_back(std::move(job));
    } else if (element.is_array()) {
      ASSIGN_OR_RETURN(SignedJob job, ReadJobArray(element));
      jobs.push_back(std::move(job));
    } else {
      return in.Mistyped(kName, kJobsExpected);
    }
  }
  return jobs;
}

Result<SyncResponse> ReadSyncResponse(json& document) {
  ASSIGN_OR_RETURN(JsonMemberReader in,
                   JsonMemberReader::Open(document, "SyncResponse", JsonMemberWording::kField));
  SyncResponse response;
  ASSIGN_OR_RETURN(response.protocol_version, ReadVersion(in));
  ASSIGN_OR_RETURN(response.acknowledged_event_ids, ReadAcknowledgements(in));
  ASSIGN_OR_RETURN(response.jobs, ReadJobs(in));
  ASSIGN_OR_RETURN(response.renew_certificate, in.OptionalBool("renew_certificate", false));
  return response;
}

}  // namespace

// The reasons can quote the reply (a repeated member name): they are escaped
// and bounded as every other reply's are, before they reach a terminal or
// the log.
Result<SyncResponse> ParseSyncResponse(std::string_view text) {
  Result<json> document = ParseStrictJson(text, ReplyOptions());
  if (!document.has_value()) return InvalidResponse(document.error_value());
  Result<SyncResponse> read = ReadSyncResponse(*document);
  if (!read.has_value()) return InvalidResponse(read.error_value());
  SyncResponse response = std::move(read).value();
  if (response.protocol_version != kProtocolVersion) {
    return Err("control plane returned an unsupported protocol version");
  }
  return response;
}

}  // namespace quenlow
