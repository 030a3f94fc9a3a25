// The signed-job checks on arbitrary jobs, and the handler reason cut on
// arbitrary bytes. The input is a JSON object with the seven members of a
// signed job (members of the wrong type are left at their defaults); a
// `signature_hex` of "sign-me" is replaced by a valid signature from the
// harness's key, so that the checks after the signature are reached too.
// Besides not crashing: the reason is always one of the refusal codes, and
// the cut reason is valid UTF-8, at most 128 bytes, and a prefix of any
// input that was valid UTF-8.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "executor/handler_reason.h"
#include "executor/job_admission.h"
#include "trust/canonical_json.h"
#include "trust/keys.h"
#include "trust/signing.h"
#include "trust/strict_json.h"

namespace {

using quenlow::SignedJob;

void Require(bool condition) {
  if (!condition) std::abort();
}

const quenlow::AgentSigningKey& HarnessKey() {
  static const quenlow::AgentSigningKey key =
      *quenlow::AgentSigningKey::FromSeedHex(std::string(64, '7'));
  return key;
}

SignedJob JobFrom(const nlohmann::json& document) {
  SignedJob job;
  auto text = [&](const char* name, std::string& out) {
    auto it = document.find(name);
    if (it != document.end() && it->is_string()) out = it->get<std::string>();
  };
  if (auto it = document.find("protocol_version");
      it != document.end() && it->is_number_unsigned() && it->get<std::uint64_t>() <= 0xFFFF) {
    job.protocol_version = static_cast<std::uint16_t>(it->get<std::uint64_t>());
  }
  text("id", job.id);
  text("asset_id", job.asset_id);
  text("verb", job.verb);
  if (auto it = document.find("payload"); it != document.end()) job.payload = *it;
  if (auto it = document.find("not_after_unix_ms");
      it != document.end() && it->is_number_integer()) {
    job.not_after_unix_ms = it->get<std::int64_t>();
  }
  text("signature_hex", job.signature_hex);
  return job;
}

void SignIfAsked(SignedJob& job) {
  if (job.signature_hex != "sign-me") return;
  const nlohmann::json body = {
      {"protocol_version", job.protocol_version},
      {"id", job.id},
      {"asset_id", job.asset_id},
      {"verb", job.verb},
      {"payload", job.payload},
      {"not_after_unix_ms", job.not_after_unix_ms},
  };
  auto signature = quenlow::SignBodyHex(quenlow::SigningDomain::kJob, body, HarnessKey());
  if (signature.has_value()) job.signature_hex = *signature;
}

void CheckReasonCut(std::string_view text) {
  const std::string reason = quenlow::HandlerFailureReason(text);
  Require(quenlow::IsValidUtf8(reason));
  if (text.empty()) {
    Require(reason == "handler_failed");
    return;
  }
  Require(!reason.empty() && reason.size() <= 128);
  if (quenlow::IsValidUtf8(text)) {
    Require(text.starts_with(reason));
    Require(reason.size() == text.size() || reason.size() > 124);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  CheckReasonCut(text);

  auto document = quenlow::ParseStrictJson(text);
  if (!document.has_value() || !document->is_object()) return 0;
  SignedJob job = JobFrom(*document);
  SignIfAsked(job);

  static const quenlow::JobContext context{"asset-1",
                                           *quenlow::ParseServerKey(HarnessKey().PublicKeyHex()),
                                           {"inventory.collect", "metrics.report", "patch.apply"}};
  static const std::set<std::string_view> kRefusals = {"unsupported_protocol_version",
                                                       "invalid_envelope",
                                                       "invalid_signed_body",
                                                       "payload_too_large",
                                                       "bad_signature",
                                                       "expired",
                                                       "expiry_too_far",
                                                       "wrong_asset",
                                                       "unknown_verb",
                                                       "verb_not_allowed",
                                                       "mutation_consent_unavailable"};
  const auto refusal = quenlow::JobRefusalReason(job, context, 1'700'000'000'000);
  if (refusal) Require(kRefusals.contains(*refusal));
  return 0;
}
