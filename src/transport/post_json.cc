#include "transport/post_json.h"

#include "base/outside_text.h"
#include "trust/strict_json.h"

namespace quenlow {

Error InvalidResponse(const Error& reason) {
  return Err("control-plane response is invalid: " + QuoteOutsideText(reason.text));
}

Result<nlohmann::json> PostJsonDocument(HttpsClient& client, const Url& endpoint,
                                        std::string_view envelope) {
  ASSIGN_OR_RETURN(std::string body, client.PostJson(endpoint, envelope));
  Result<nlohmann::json> document = ParseStrictJson(body);
  if (!document.has_value()) return InvalidResponse(document.error_value());
  return document;
}

}  // namespace quenlow
