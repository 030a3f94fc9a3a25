#pragma once

// A job as the control plane signs it. The sync exchange reads it from the
// reply; the job pipeline checks its envelope, verifies its signature under
// "QLW-JOB" with the server job-signing key and runs it.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/unix_millis.h"

namespace quenlow {

struct SignedJob {
  std::uint16_t protocol_version = 0;
  std::string id;
  std::string asset_id;
  std::string verb;
  // Any JSON value, as parsed from the reply: numbers keep the kind the
  // reader gave them (an integer beyond 64 bits arrives as a float), so the
  // exact-range check and the canonical encoding see what the control plane
  // sent.
  nlohmann::json payload;
  UnixMillis not_after_unix_ms = 0;
  std::string signature_hex;

  friend bool operator==(const SignedJob&, const SignedJob&) = default;
};

// The body the job signature covers: the six members other than
// signature_hex, as a JSON object for the canonical signed-body pipeline.
// Copies the payload.
nlohmann::json SignedJobBody(const SignedJob& job);

}  // namespace quenlow
