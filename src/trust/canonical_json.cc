#include "trust/canonical_json.h"

#include <utility>

#include "trust/canonical_encoder.h"
#include "trust/json_wipe.h"
#include "trust/strict_json_internal.h"

namespace quenlow {

Result<std::string> CanonicalJson::Encode(const nlohmann::json& value) {
  std::string out;
  RETURN_IF_ERROR(trust_internal::AppendCanonicalJson(value, out));
  return out;
}

Result<SecretString> CanonicalJson::SignedBody(const nlohmann::json& body) {
  SecretString canonical;
  RETURN_IF_ERROR_WRAP(trust_internal::AppendCanonicalJson(body, canonical),
                       "cannot canonicalize signed body");
  // Read the bytes back as any reader on the control plane would, and check
  // what that reader sees.
  auto read_back = trust_internal::ParseJson(canonical.view(), StrictJsonOptions{},
                                             trust_internal::OversizedIntegers::kReadAsFloat);
  if (!read_back.has_value()) {
    return Wrap("cannot validate canonical signed body", read_back.error_value());
  }
  Status checked = CheckSignedBody(*read_back);
  // The body read back holds the same secrets as the body itself.
  WipeJsonStrings(*read_back);
  RETURN_IF_ERROR(std::move(checked));
  return canonical;
}

}  // namespace quenlow
