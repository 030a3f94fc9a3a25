// The sync reply reader on arbitrary bytes, as the exchange reads a reply.
// Besides not crashing: every failure carries one of the reply texts, and
// an accepted reply keeps its bounds, with payloads that encode and a job
// body that passes the canonical pipeline exactly when its numbers are in
// the exact range.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/sync_messages.h"
#include "trust/canonical_json.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using quenlow::CanonicalJson;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto reply = quenlow::ParseSyncResponse(text);
  if (!reply.has_value()) {
    Require(reply.error().starts_with("control-plane response is invalid: ") ||
            reply.error() == "control plane returned an unsupported protocol version");
    return 0;
  }
  Require(reply->protocol_version == 1);
  Require(reply->acknowledged_event_ids.size() <= quenlow::kMaxAcknowledgementsPerSync);
  for (const auto& id : reply->acknowledged_event_ids) {
    Require(!id.empty() && id.size() <= quenlow::kMaxAcknowledgedIdBytes);
  }
  Require(reply->jobs.size() <= quenlow::kMaxJobsPerSync);
  for (const quenlow::SignedJob& job : reply->jobs) {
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
  return 0;
}
