#pragma once

// The RFC 8785 encoder behind CanonicalJson, writing into either kind of
// buffer.

#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"
#include "base/secret.h"

namespace quenlow::trust_internal {

// Appends the canonical bytes of `value` to `out`. On failure `out` holds a
// partial text the caller must drop.
Status AppendCanonicalJson(const nlohmann::json& value, std::string& out);
Status AppendCanonicalJson(const nlohmann::json& value, SecretString& out);

}  // namespace quenlow::trust_internal
