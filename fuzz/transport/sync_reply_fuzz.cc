// The sync reply reader on arbitrary bytes, as the exchange reads a reply.
//
// The reply rules are restated here on the parsed document: an object with
// protocol_version 1 (an integer up to 65535; any other such integer is the
// unsupported-version refusal); acknowledged_event_ids, if present, an
// array of at most 64 strings of 1 to 145 bytes; jobs, if present, an
// array of at most 64 signed jobs, each an object with the seven members or
// an array of the seven values in order (protocol_version an integer up to
// 65535, not_after_unix_ms a signed 64-bit integer, payload anything, the
// rest strings); renew_certificate, if present, a boolean. Other members
// are ignored. The reader must refuse exactly what the restatement refuses,
// with the matching text, and hand on exactly the values of an accepted
// reply.
//
// Every accepted reply is also written out again, which must read the same,
// and with each of a set of faults, which must be refused.
//
// Besides: an accepted reply keeps its bounds, with payloads that encode
// and a job body that passes the canonical pipeline exactly when its
// numbers are in the exact range.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/sync_messages.h"
#include "trust/canonical_json.h"
#include "trust/strict_json.h"

namespace {

using nlohmann::json;
using quenlow::SignedJob;
using quenlow::SyncResponse;

void Require(bool condition) {
  if (!condition) std::abort();
}

constexpr std::string_view kInvalidPrefix = "control-plane response is invalid: ";
constexpr std::string_view kUnsupportedVersion =
    "control plane returned an unsupported protocol version";
constexpr const char* kJobMembers[] = {
    "protocol_version", "id", "asset_id", "verb", "payload", "not_after_unix_ms", "signature_hex"};

bool IsVersion(const json& value) {
  return value.is_number_unsigned() && value.get<std::uint64_t>() <= 65535;
}

bool IsSigned64(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= INT64_MAX;
  return value.is_number_integer();
}

// The job the value stands for, or nothing when it is not one.
std::optional<SignedJob> JobOf(const json& value) {
  json object;
  if (value.is_array() && value.size() == 7) {
    for (std::size_t i = 0; i < 7; ++i) object[kJobMembers[i]] = value[i];
  } else if (value.is_object()) {
    object = value;
  } else {
    return std::nullopt;
  }
  for (const char* name : kJobMembers) {
    if (!object.contains(name)) return std::nullopt;
  }
  const json& version = object["protocol_version"];
  const json& not_after = object["not_after_unix_ms"];
  if (!IsVersion(version) || !IsSigned64(not_after)) return std::nullopt;
  for (const char* name : {"id", "asset_id", "verb", "signature_hex"}) {
    if (!object[name].is_string()) return std::nullopt;
  }
  SignedJob job;
  job.protocol_version = static_cast<std::uint16_t>(version.get<std::uint64_t>());
  job.id = object["id"].get<std::string>();
  job.asset_id = object["asset_id"].get<std::string>();
  job.verb = object["verb"].get<std::string>();
  job.payload = object["payload"];
  job.not_after_unix_ms = not_after.is_number_unsigned()
                              ? static_cast<std::int64_t>(not_after.get<std::uint64_t>())
                              : not_after.get<std::int64_t>();
  job.signature_hex = object["signature_hex"].get<std::string>();
  return job;
}

// The reply the document stands for (whatever its version), or nothing
// when it is not one.
std::optional<SyncResponse> ReplyOf(const json& document) {
  if (!document.is_object()) return std::nullopt;
  SyncResponse reply;
  auto version = document.find("protocol_version");
  if (version == document.end() || !IsVersion(*version)) return std::nullopt;
  reply.protocol_version = static_cast<std::uint16_t>(version->get<std::uint64_t>());
  if (auto ids = document.find("acknowledged_event_ids"); ids != document.end()) {
    if (!ids->is_array() || ids->size() > 64) return std::nullopt;
    for (const json& id : *ids) {
      if (!id.is_string()) return std::nullopt;
      const std::string& text = id.get_ref<const std::string&>();
      if (text.empty() || text.size() > 145) return std::nullopt;
      reply.acknowledged_event_ids.push_back(text);
    }
  }
  if (auto jobs = document.find("jobs"); jobs != document.end()) {
    if (!jobs->is_array() || jobs->size() > 64) return std::nullopt;
    for (const json& value : *jobs) {
      std::optional<SignedJob> job = JobOf(value);
      if (!job) return std::nullopt;
      reply.jobs.push_back(std::move(*job));
    }
  }
  if (auto renew = document.find("renew_certificate"); renew != document.end()) {
    if (!renew->is_boolean()) return std::nullopt;
    reply.renew_certificate = renew->get<bool>();
  }
  return reply;
}

bool Same(const SyncResponse& a, const SyncResponse& b) {
  return a.protocol_version == b.protocol_version &&
         a.acknowledged_event_ids == b.acknowledged_event_ids && a.jobs == b.jobs &&
         a.renew_certificate == b.renew_certificate;
}

// The reader's verdict on `text` must be the restatement's on `document`
// (the text as the strict reader reads it, without the reply's bounds, or
// nothing when it does not read). Returns the reader's verdict.
quenlow::Result<SyncResponse> RequireAgreement(std::string_view text,
                                               const std::optional<json>& document) {
  auto read = quenlow::ParseSyncResponse(text);
  const std::optional<SyncResponse> expected =
      document ? ReplyOf(*document) : std::optional<SyncResponse>();
  if (!expected) {
    Require(!read.has_value() && read.error().starts_with(kInvalidPrefix));
  } else if (expected->protocol_version != 1) {
    Require(!read.has_value() && read.error() == kUnsupportedVersion);
  } else {
    Require(read.has_value() && Same(*read, *expected));
  }
  return read;
}

std::optional<json> Document(std::string_view text) {
  static const quenlow::StrictJsonOptions kOptions = [] {
    quenlow::StrictJsonOptions options;
    options.oversized_integers_as_floats = true;
    return options;
  }();
  auto document = quenlow::ParseStrictJson(text, kOptions);
  if (!document.has_value()) return std::nullopt;
  return std::move(document).value();
}

json& ArrayMember(json& document, const char* name) {
  json& member = document[name];
  if (!member.is_array()) member = json::array();
  return member;
}

json GoodJob() {
  return {{"protocol_version", 1}, {"id", "j"},          {"asset_id", "a"},
          {"verb", "v"},           {"payload", nullptr}, {"not_after_unix_ms", 0},
          {"signature_hex", ""}};
}

using Fault = void (*)(json&);

// Each makes any accepted reply invalid.
constexpr Fault kFaults[] = {
    [](json& d) { d.erase("protocol_version"); },
    [](json& d) { d["protocol_version"] = 2; },
    [](json& d) { d["protocol_version"] = 65536; },
    [](json& d) { d["protocol_version"] = -1; },
    [](json& d) { d["protocol_version"] = "1"; },
    [](json& d) { ArrayMember(d, "acknowledged_event_ids").push_back(""); },
    [](json& d) { ArrayMember(d, "acknowledged_event_ids").push_back(std::string(146, 'e')); },
    [](json& d) { ArrayMember(d, "acknowledged_event_ids").push_back(7); },
    [](json& d) {
      json& ids = ArrayMember(d, "acknowledged_event_ids");
      while (ids.size() <= 64) ids.push_back("e");
    },
    [](json& d) { d["acknowledged_event_ids"] = "e"; },
    [](json& d) {
      json job = GoodJob();
      job.erase("signature_hex");
      ArrayMember(d, "jobs").push_back(job);
    },
    [](json& d) {
      json job = GoodJob();
      job["not_after_unix_ms"] = std::uint64_t{1} << 63;
      ArrayMember(d, "jobs").push_back(job);
    },
    [](json& d) {
      json job = GoodJob();
      job["id"] = 5;
      ArrayMember(d, "jobs").push_back(job);
    },
    [](json& d) {
      ArrayMember(d, "jobs").push_back(json::array({1, "j", "a", "v", nullptr, 0}));
    },
    [](json& d) { ArrayMember(d, "jobs").push_back(42); },
    [](json& d) {
      json& jobs = ArrayMember(d, "jobs");
      while (jobs.size() <= 64) jobs.push_back(GoodJob());
    },
    [](json& d) { d["jobs"] = GoodJob(); },
    [](json& d) { d["renew_certificate"] = 1; },
    [](json& d) { d = json::array({d}); },
};

void CheckAccepted(const SyncResponse& reply, const json& document) {
  using quenlow::CanonicalJson;
  Require(reply.protocol_version == 1);
  Require(reply.acknowledged_event_ids.size() <= quenlow::kMaxAcknowledgementsPerSync);
  for (const auto& id : reply.acknowledged_event_ids) {
    Require(!id.empty() && id.size() <= quenlow::kMaxAcknowledgedIdBytes);
  }
  Require(reply.jobs.size() <= quenlow::kMaxJobsPerSync);
  for (const SignedJob& job : reply.jobs) {
    Require(CanonicalJson::Encode(job.payload).has_value());
    const bool payload_safe = CanonicalJson::CheckEmbeddedValue(job.payload).has_value();
    const bool time_safe =
        job.not_after_unix_ms >= -9007199254740991 && job.not_after_unix_ms <= 9007199254740991;
    auto body = CanonicalJson::SignedBody(quenlow::SignedJobBody(job));
    Require(body.has_value() == (payload_safe && time_safe));
    if (!body.has_value()) {
      Require(body.error() == "signed integer exceeds the RFC 8785 exact range");
    }
  }

  Require(RequireAgreement(document.dump(), document).has_value());
  for (Fault fault : kFaults) {
    json faulty = document;
    fault(faulty);
    const std::string text = faulty.dump();
    Require(!ReplyOf(faulty) || ReplyOf(faulty)->protocol_version != 1);
    (void)RequireAgreement(text, Document(text));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<json> document = Document(text);
  auto reply = RequireAgreement(text, document);
  if (reply.has_value()) CheckAccepted(*reply, *document);
  return 0;
}
