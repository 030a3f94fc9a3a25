/*
 * A function-local static runs sodium_init once; a failure is remembered, never retried.
 */
#include "trust/sodium_ready.h"

#include <sodium.h>

namespace quenlow::trust_internal {

Status EnsureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) return Err("cannot initialise the cryptographic library");
  return Ok();
}

}  // namespace quenlow::trust_internal
