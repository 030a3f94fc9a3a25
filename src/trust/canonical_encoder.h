#pragma once

// The RFC 8785 encoder behind CanonicalJson, writing into either kind of
// buffer.

#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"
#include "base/secret.h"

namespace quenlow::trust_internal {

// Appends the canonical bytes of `value` to `out`, which grows once; on
// failure `out` is left as it was.
Status AppendCanonicalJson(const nlohmann::json& value, std::string& out);
Status AppendCanonicalJson(const nlohmann::json& value, SecretString& out);

}  // namespace quenlow::trust_internal
