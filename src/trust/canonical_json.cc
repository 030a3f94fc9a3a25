#include "trust/canonical_json.h"

#include <utility>
#include <vector>

#include "trust/canonical_encoder.h"
#include "trust/strict_json_internal.h"

namespace quenlow {
namespace {

using json = nlohmann::json;

// Overwrites every string value of `value` before it is dropped: a body read
// back for checking holds the same secrets as the body itself.
void WipeStrings(json& value) {
  std::vector<json*> pending = {&value};
  while (!pending.empty()) {
    json* node = pending.back();
    pending.pop_back();
    if (node->is_string()) {
      WipeString(*node->get_ptr<std::string*>());
    } else if (node->is_array()) {
      for (json& element : *node->get_ptr<json::array_t*>()) pending.push_back(&element);
    } else if (node->is_object()) {
      for (auto& member : *node->get_ptr<json::object_t*>()) pending.push_back(&member.second);
    }
  }
}

}  // namespace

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
  WipeStrings(*read_back);
  RETURN_IF_ERROR(std::move(checked));
  return canonical;
}

}  // namespace quenlow
