/*
 * Decides whether a job may go on and otherwise names the first rule it breaks. JobRefusalReason
 * checks version and sizes first, then rebuilds the canonical signed bytes and verifies the
 * signature over them. Expiry, asset and verb are judged after that, so their refusals are given
 * only for jobs signed by the context's server key. In the helpers that return a refusal, an empty
 * optional means no objection.
 */
#include "executor/job_admission.h"

#include <cstdint>

#include "base/secret.h"
#include "executor/job_codes.h"
#include "executor/job_verbs.h"
#include "state/outbound_spool.h"
#include "trust/canonical_json.h"
#include "trust/signing.h"

namespace quenlow {
namespace {

namespace codes = job_codes;

bool EnvelopeWithinLimits(const SignedJob& job) {
  // Only the length of the signature text is limited here; an empty or misshapen one is left to
  // ParseSignatureHex and refused as a bad signature.
  return !job.id.empty() && !job.asset_id.empty() && !job.verb.empty() &&
         job.id.size() <= codes::kMaxIdBytes && job.asset_id.size() <= codes::kMaxAssetIdBytes &&
         job.verb.size() <= codes::kMaxVerbBytes &&
         job.signature_hex.size() <= codes::kMaxSignatureTextBytes;
}

bool WithinExactRange(UnixMillis value) {
  constexpr auto kLimit = static_cast<UnixMillis>(kCanonicalExactIntegerLimit);
  return value >= -kLimit && value <= kLimit;
}

// The canonical bytes of the six signed members.
Result<SecretString> CanonicalSignedBody(const SignedJob& job) {
  RETURN_IF_ERROR(CanonicalJson::CheckEmbeddedValue(job.payload));
  if (!WithinExactRange(job.not_after_unix_ms)) return Err("expiry outside the exact range");
  return CanonicalJson::SignedBody(SignedJobBody(job));
}

std::optional<std::string_view> ExpiryRefusal(UnixMillis not_after, UnixMillis job_time) {
  // A job that expires exactly at the job time is still accepted, with `ahead` equal to 0.
  if (not_after < job_time) return codes::kExpired;
  // Unsigned: the difference of two signed values, the later first, always fits.
  const std::uint64_t ahead =
      static_cast<std::uint64_t>(not_after) - static_cast<std::uint64_t>(job_time);
  // The limit itself is allowed: at job time 1000, an expiry of 86401000 passes and 86401001 is
  // too far.
  if (ahead > static_cast<std::uint64_t>(codes::kMaxExpiryAheadMillis)) return codes::kExpiryTooFar;
  return std::nullopt;
}

std::optional<std::string_view> VerbRefusal(const std::string& verb, const JobContext& context) {
  // The order fixes the answer: an unknown verb is reported as unknown even if the context allows
  // it, and a mutating verb is refused even when it is allowed.
  if (!IsKnownJobVerb(verb)) return codes::kUnknownVerb;
  if (!context.allowed_verbs.contains(verb)) return codes::kVerbNotAllowed;
  if (IsMutatingJobVerb(verb)) return codes::kMutationConsentUnavailable;
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> JobRefusalReason(const SignedJob& job, const JobContext& context,
                                                 UnixMillis job_time) {
  if (job.protocol_version != codes::kJobProtocolVersion) {
    return codes::kUnsupportedProtocolVersion;
  }
  if (!EnvelopeWithinLimits(job)) return codes::kInvalidEnvelope;
  // The size is checked before the signature work, so an oversized payload is never canonicalised.
  // A payload that cannot be encoded is reported like any other unusable signed body.
  Result<std::size_t> payload_size = OutboundSpool::encoded_body_size(job.payload);
  if (!payload_size.has_value()) return codes::kInvalidSignedBody;
  if (*payload_size > codes::kMaxPayloadBytes) return codes::kPayloadTooLarge;

  std::optional<Ed25519Signature> signature = ParseSignatureHex(job.signature_hex);
  if (!signature) return codes::kBadSignature;
  Result<SecretString> body = CanonicalSignedBody(job);
  if (!body.has_value()) return codes::kInvalidSignedBody;
  // The signature is checked against bytes rebuilt from the job's fields, so a change to
  // SignedJobBody or to the canonical form makes existing signatures fail.
  if (!VerifyStrict(SigningDomain::kJob, body->view(), *signature, context.server_key)) {
    return codes::kBadSignature;
  }

  if (auto refusal = ExpiryRefusal(job.not_after_unix_ms, job_time)) return refusal;
  // A job that the same key signed for another asset verifies just as well; this comparison is
  // what keeps it from going on here.
  if (job.asset_id != context.asset_id) return codes::kWrongAsset;
  return VerbRefusal(job.verb, context);
}

}  // namespace quenlow
