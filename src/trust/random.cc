/*
 * Readies libsodium before drawing bytes, so a failed start leaves `out` untouched.
 */
#include "trust/random.h"

#include <sodium.h>

#include "trust/sodium_ready.h"

namespace quenlow {

Status FillRandom(std::span<std::uint8_t> out) {
  RETURN_IF_ERROR(trust_internal::EnsureSodium());
  randombytes_buf(out.data(), out.size());
  return Ok();
}

}  // namespace quenlow
