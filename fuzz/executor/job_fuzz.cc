// The signed-job checks on arbitrary jobs, and the handler reason cut on
// arbitrary bytes.
//
// The input is a JSON object with the seven members of a signed job (members
// of the wrong type are left at their defaults). It is read as the sync
// reply reader reads jobs: an integer beyond 64 bits becomes a float, which
// the exact-range check must then refuse. A `signature_hex` of one of these
// words is replaced by a signature the harness makes over the job's body:
//   sign-me         a valid signature from the harness's key
//   sign-flip-N     the valid signature with bit N (mod 512) flipped
//   sign-malleated  the valid signature with S + L (L the group order)
//   sign-upper      the valid signature in upper-case digits
//   sign-foreign    a signature from another key
//   sign-domain     a signature under another signing domain
// When the body cannot be signed, each of them becomes 128 zero digits.
//
// The verdict must be the one restated below from the documented rules, in
// their order; a signature is valid exactly when it is the harness key's
// (deterministic) signature of the body, so every other signature text,
// including the words above other than sign-me, must give "bad_signature".
// The cut reason is valid UTF-8, at most 128 bytes, and a prefix of any
// input that was valid UTF-8.

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "executor/handler_reason.h"
#include "executor/job_admission.h"
#include "trust/keys.h"
#include "trust/signed_job.h"
#include "trust/signing.h"
#include "trust/strict_json.h"

namespace {

using nlohmann::json;
using quenlow::SignedJob;
using quenlow::SigningDomain;

void Require(bool condition) {
  if (!condition) std::abort();
}

constexpr quenlow::UnixMillis kJobTime = 1'700'000'000'000;
constexpr std::string_view kAsset = "asset-1";
constexpr std::int64_t kExactLimit = 9'007'199'254'740'991;  // 2^53 - 1
constexpr std::int64_t kDay = 86'400'000;
// The payload's compact form is never more than a few times the input's
// length (white space goes, escapes never grow, a number gains at most a
// few characters), so below this length it cannot pass the 64 KiB limit.
constexpr std::size_t kTooShortForPayloadLimit = 8'192;
// The spool keeps a payload three levels inside a 512-level document.
constexpr std::size_t kDeepestPayload = 509;

struct Verb {
  std::string_view name;
  bool allowed;
  bool mutating;
};

// Every verb the agent knows; the context below allows three.
constexpr std::array<Verb, 13> kVerbs = {{
    {"inventory.collect", true, false},
    {"metrics.report", true, false},
    {"patch.scan", false, false},
    {"patch.apply", true, true},
    {"service.status", false, false},
    {"monitoring.snapshot", false, false},
    {"security.status", false, false},
    {"service.restart", false, true},
    {"backup.run", false, true},
    {"av.scan", false, true},
    {"elevation.grant", false, true},
    {"script.run", false, true},
    {"remote.session", false, true},
}};

const quenlow::AgentSigningKey& HarnessKey() {
  static const quenlow::AgentSigningKey key =
      *quenlow::AgentSigningKey::FromSeedHex(std::string(64, '7'));
  return key;
}

const quenlow::AgentSigningKey& ForeignKey() {
  static const quenlow::AgentSigningKey key =
      *quenlow::AgentSigningKey::FromSeedHex(std::string(64, '8'));
  return key;
}

std::optional<std::string> Sign(const SignedJob& job, SigningDomain domain,
                                const quenlow::AgentSigningKey& key) {
  auto signature = quenlow::SignBodyHex(domain, quenlow::SignedJobBody(job), key);
  if (!signature.has_value()) return std::nullopt;
  return *signature;
}

SignedJob JobFrom(const json& document) {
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
  if (auto it = document.find("not_after_unix_ms"); it != document.end()) {
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= INT64_MAX) {
      job.not_after_unix_ms = static_cast<std::int64_t>(it->get<std::uint64_t>());
    } else if (it->is_number_integer() && !it->is_number_unsigned()) {
      job.not_after_unix_ms = it->get<std::int64_t>();
    }
  }
  text("signature_hex", job.signature_hex);
  return job;
}

// S is the second half of the signature, little-endian.
std::string Malleated(const std::string& hex) {
  static constexpr std::array<std::uint8_t, 32> kOrder = {
      0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
      0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  std::string out = hex.substr(0, 64);
  unsigned carry = 0;
  for (std::size_t i = 0; i < 32; ++i) {
    unsigned byte = 0;
    std::from_chars(hex.data() + 64 + 2 * i, hex.data() + 66 + 2 * i, byte, 16);
    const unsigned sum = byte + kOrder[i] + carry;
    carry = sum >> 8;
    static constexpr char kDigits[] = "0123456789abcdef";
    out += kDigits[(sum >> 4) & 0xF];
    out += kDigits[sum & 0xF];
  }
  return out;
}

std::string Flipped(std::string hex, std::string_view bit_text) {
  unsigned bit = 0;
  std::from_chars(bit_text.data(), bit_text.data() + bit_text.size(), bit);
  bit %= 512;
  // Bit b of byte i lives in digit 2i (b >= 4) or 2i + 1 (b < 4).
  const std::size_t digit = 2 * (bit / 8) + (bit % 8 < 4 ? 1 : 0);
  unsigned value = 0;
  std::from_chars(&hex[digit], &hex[digit] + 1, value, 16);
  value ^= 1u << (bit % 4);
  hex[digit] = "0123456789abcdef"[value];
  return hex;
}

void ReplaceSignatureWord(SignedJob& job) {
  const std::string word = job.signature_hex;
  if (!word.starts_with("sign-")) return;
  const std::optional<std::string> valid = Sign(job, SigningDomain::kJob, HarnessKey());
  if (!valid) {
    job.signature_hex = std::string(128, '0');
  } else if (word == "sign-me") {
    job.signature_hex = *valid;
  } else if (word.starts_with("sign-flip-")) {
    job.signature_hex = Flipped(*valid, std::string_view(word).substr(10));
  } else if (word == "sign-malleated") {
    job.signature_hex = Malleated(*valid);
  } else if (word == "sign-upper") {
    job.signature_hex = *valid;
    for (char& c : job.signature_hex) c = static_cast<char>(std::toupper(c));
  } else if (word == "sign-foreign") {
    job.signature_hex = *Sign(job, SigningDomain::kJob, ForeignKey());
  } else if (word == "sign-domain") {
    job.signature_hex = *Sign(job, SigningDomain::kAgentSync, HarnessKey());
  }
}

std::size_t Depth(const json& value) {
  if (!value.is_structured()) return 0;
  std::size_t deepest = 0;
  for (const json& element : value) deepest = std::max(deepest, Depth(element));
  return deepest + 1;
}

bool ExactNumbers(const json& value) {
  switch (value.type()) {
    case json::value_t::number_unsigned:
      return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(kExactLimit);
    case json::value_t::number_integer:
      return value.get<std::int64_t>() >= -kExactLimit && value.get<std::int64_t>() <= kExactLimit;
    case json::value_t::number_float:
      // The reader gives no non-finite float, and every float beyond 2^53 - 1
      // is a whole number.
      return std::fabs(value.get<double>()) <= static_cast<double>(kExactLimit);
    case json::value_t::array:
    case json::value_t::object:
      return std::all_of(value.begin(), value.end(), ExactNumbers);
    default:
      return true;
  }
}

bool LowerHex(std::string_view text) {
  return text.size() == 128 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The verdict the rules give, or nothing for a job that may go on; the
// payload size step is taken to pass.
std::optional<std::string_view> Expected(const SignedJob& job) {
  if (job.protocol_version != 1) return "unsupported_protocol_version";
  if (job.id.empty() || job.id.size() > 128 || job.asset_id.empty() || job.asset_id.size() > 128 ||
      job.verb.empty() || job.verb.size() > 64 || job.signature_hex.size() > 128) {
    return "invalid_envelope";
  }
  if (Depth(job.payload) > kDeepestPayload) return "invalid_signed_body";
  if (!LowerHex(job.signature_hex)) return "bad_signature";
  if (!ExactNumbers(job.payload) || job.not_after_unix_ms < -kExactLimit ||
      job.not_after_unix_ms > kExactLimit) {
    return "invalid_signed_body";
  }
  if (job.signature_hex != Sign(job, SigningDomain::kJob, HarnessKey())) return "bad_signature";
  if (job.not_after_unix_ms < kJobTime) return "expired";
  if (job.not_after_unix_ms - kJobTime > kDay) return "expiry_too_far";
  if (job.asset_id != kAsset) return "wrong_asset";
  const auto verb =
      std::find_if(kVerbs.begin(), kVerbs.end(), [&](const Verb& v) { return v.name == job.verb; });
  if (verb == kVerbs.end()) return "unknown_verb";
  if (!verb->allowed) return "verb_not_allowed";
  if (verb->mutating) return "mutation_consent_unavailable";
  return std::nullopt;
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

  static const quenlow::StrictJsonOptions kReplyNumbers = [] {
    quenlow::StrictJsonOptions options;
    options.oversized_integers_as_floats = true;
    return options;
  }();
  auto document = quenlow::ParseStrictJson(text, kReplyNumbers);
  if (!document.has_value() || !document->is_object()) return 0;
  SignedJob job = JobFrom(*document);
  ReplaceSignatureWord(job);

  static const quenlow::JobContext context{std::string(kAsset),
                                           *quenlow::ParseServerKey(HarnessKey().PublicKeyHex()),
                                           {"inventory.collect", "metrics.report", "patch.apply"}};
  const auto verdict = quenlow::JobRefusalReason(job, context, kJobTime);
  if (size >= kTooShortForPayloadLimit && verdict == "payload_too_large") return 0;
  Require(verdict == Expected(job));
  return 0;
}
