#pragma once

// What every job is judged against, prepared once at start-up from the
// enrolled state: this device's asset identifier, the control plane's
// job-signing key (already known to be a valid point of large order) and the
// verbs the control plane allowed at enrollment.

#include <set>
#include <string>

#include "trust/keys.h"

namespace quenlow {

struct JobContext {
  std::string asset_id;
  Ed25519PublicKey server_key;
  std::set<std::string> allowed_verbs;
};

}  // namespace quenlow
