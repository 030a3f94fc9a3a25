#pragma once

// Hexadecimal text: always written in lower case; fixed-length texts (keys,
// digests) read in either case.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/secret.h"

namespace quenlow {

// Two lower-case digits per byte, high nibble first.
std::string HexEncode(std::span<const std::uint8_t> bytes);
// The same, into a buffer that wipes itself (for a seed or another secret).
SecretString HexEncodeSecret(std::span<const std::uint8_t> bytes);

// Decodes exactly 2 * out.size() digits (0-9, a-f, A-F) into `out`. Errors,
// tested in this order: "expected <n> hexadecimal characters" when the text
// is not exactly n characters long (characters, not bytes, for non-ASCII
// text), then "invalid hexadecimal character". The texts never quote the
// input, which may be a secret.
Status HexDecodeFixedInto(std::string_view text, std::span<std::uint8_t> out);

// The same with a result buffer of digits / 2 bytes; `digits` must be even.
Result<std::vector<std::uint8_t>> HexDecodeFixed(std::string_view text, std::size_t digits);

}  // namespace quenlow
