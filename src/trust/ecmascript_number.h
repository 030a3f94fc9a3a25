#pragma once

// Number text as ECMAScript's Number::toString writes it, which RFC 8785
// prescribes for every JSON number.

#include <cstddef>

namespace quenlow::trust_internal {

// Enough room for the longest text, such as "-0.0000012345678901234567".
inline constexpr std::size_t kEcmaScriptNumberMaxChars = 32;

// Writes `value` (finite) at `out` and returns the end of the text: the
// shortest decimal that reads back to the same float, in plain notation for
// decimal exponents from -6 to 20 and as "1.5e+21" / "1e-7" outside; negative
// zero is "0".
char* WriteEcmaScriptNumber(double value, char* out);

}  // namespace quenlow::trust_internal
