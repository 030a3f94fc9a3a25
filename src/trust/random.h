#pragma once

// Unpredictable bytes from the operating system's cryptographic random
// source, for identifiers that must not be guessed or repeated.

#include <cstdint>
#include <span>

#include "base/result.h"

namespace quenlow {

// Fills `out`. Fails only when the cryptographic library cannot start.
Status FillRandom(std::span<std::uint8_t> out);

}  // namespace quenlow
