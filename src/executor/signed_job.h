#pragma once

// One job as the control plane sent it in a sync reply, before any check:
// the six signed members and the signature over their canonical form. The
// reply's reader fills it; the job pipeline decides what becomes of it.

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
  nlohmann::json payload;
  UnixMillis not_after_unix_ms = 0;
  std::string signature_hex;  // as received; checked by the pipeline
};

}  // namespace quenlow
