/*
 * Writes a finite double as text into the caller's buffer, with no terminating NUL. The sign goes
 * out first, so the later steps see a positive magnitude. Integers below 2^53 are printed
 * directly; other values are split into shortest digits and a decimal exponent, which together
 * pick one of four layouts.
 */
#include "trust/ecmascript_number.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace quenlow::trust_internal {

char* WriteEcmaScriptNumber(double value, char* out) {
  if (value == 0) {  // Also negative zero.
    *out = '0';
    return out + 1;
  }
  if (value < 0) {
    *out++ = '-';
    value = -value;
  }
  // Integers below 2^53 are their own shortest form: skip the digit search.
  if (value < 9007199254740992.0 && std::trunc(value) == value) {
    return std::to_chars(out, out + 20, static_cast<std::uint64_t>(value)).ptr;
  }

  // Shortest round-trip digits from the standard library, as "d.ddde+XX".
  char scientific[kEcmaScriptNumberMaxChars];
  const char* end = std::to_chars(scientific, scientific + sizeof scientific, value,
                                  std::chars_format::scientific)
                        .ptr;
  char digits[20];
  int k = 0;
  const char* p = scientific;
  digits[k++] = *p++;
  if (*p == '.') {
    for (++p; *p != 'e'; ++p) digits[k++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exponent = *p++ == '-';
  int exponent = 0;
  for (; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;

  // ECMAScript's n: the value is 0.d1d2...dk times 10^n.
  const int n = exponent + 1;
  // All k digits lie before the decimal point, so zeros fill the gap: 1e20 has k = 1 and n = 21,
  // giving a 1 and twenty zeros.
  if (k <= n && n <= 21) {
    std::memcpy(out, digits, k);
    out += k;
    std::memset(out, '0', n - k);
    return out + (n - k);
  }
  if (0 < n && n <= 21) {
    std::memcpy(out, digits, n);
    out += n;
    *out++ = '.';
    std::memcpy(out, digits + n, k - n);
    return out + (k - n);
  }
  // For 0.00001 the exponent is -5 and n is -4, so four zeros follow "0." before the digit 1.
  if (-6 < n && n <= 0) {
    *out++ = '0';
    *out++ = '.';
    std::memset(out, '0', -n);
    out += -n;
    std::memcpy(out, digits, k);
    return out + k;
  }
  *out++ = digits[0];
  if (k > 1) {
    *out++ = '.';
    std::memcpy(out, digits + 1, k - 1);
    out += k - 1;
  }
  *out++ = 'e';
  *out++ = n - 1 >= 0 ? '+' : '-';
  // The sign is already written, so only the magnitude goes here: 1e-7 has n = -6 and prints 1 - n
  // = 7.
  return std::to_chars(out, out + 4, n - 1 >= 0 ? n - 1 : 1 - n).ptr;
}

}  // namespace quenlow::trust_internal
