#pragma once

// Canonical JSON (RFC 8785, the JSON Canonicalization Scheme): the one byte
// form of a JSON value that the agent signs and verifies, so that the control
// plane computes the same bytes from the same logical body. On top of the
// standard, numbers in signed bodies must be finite and, when integral, lie
// within the range where a 64-bit float holds integers exactly.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace quenlow {

// Largest integer magnitude a 64-bit float represents exactly: 2^53 - 1.
inline constexpr std::uint64_t kCanonicalExactIntegerLimit = 9007199254740991ull;

// What a caller puts before a CheckEmbeddedValue failure:
// "signed body contains an unsafe value: " + text.
inline constexpr std::string_view kUnsafeEmbeddedValuePrefix =
    "signed body contains an unsafe value";

class CanonicalJson {
 public:
  CanonicalJson() = delete;

  // The RFC 8785 bytes of `value`: no white space; object members sorted by
  // their names as UTF-16 code units; numbers as ECMAScript's
  // Number-to-String writes the value converted to a 64-bit float; strings
  // with only '"', '\\' and control characters escaped. Fails with "NaN and
  // +/-Infinity are not permitted in JSON" for a non-finite number and with
  // "string is not valid UTF-8" for a malformed string or member name.
  static Result<std::string> Encode(const nlohmann::json& value);

  // For a free-form value placed inside a body (event bodies, job payloads):
  // ok, "integer exceeds the RFC 8785 exact range" or "non-finite number".
  // The first failure in tree order (objects in their member order) counts.
  static Status CheckEmbeddedValue(const nlohmann::json& value);

  // The same walk with the texts for a whole signed body: ok, "signed integer
  // exceeds the RFC 8785 exact range" or "signed JSON contains a non-finite
  // number".
  static Status CheckSignedBody(const nlohmann::json& value);

  // The canonical signed-body pipeline, for every body that is signed or
  // verified: encode ("cannot canonicalize signed body: " + error), read the
  // bytes back ("cannot validate canonical signed body: " + error), run
  // CheckSignedBody on what was read (its text unchanged), and return the
  // bytes. They are in a secret buffer because some bodies carry a secret
  // (the enrollment token).
  static Result<SecretString> SignedBody(const nlohmann::json& body);
};

}  // namespace quenlow
