#pragma once

#include "base/result.h"

namespace quenlow::trust_internal {

// Initialises libsodium once per process (thread-safe, cheap afterwards).
Status EnsureSodium();

}  // namespace quenlow::trust_internal
