#include "transport/post_json.h"

#include "trust/strict_json.h"

namespace quenlow {

Result<nlohmann::json> PostJsonDocument(HttpsClient& client, const Url& endpoint,
                                        std::string_view envelope) {
  ASSIGN_OR_RETURN(std::string body, client.PostJson(endpoint, envelope));
  ASSIGN_OR_RETURN_WRAP(nlohmann::json document, ParseStrictJson(body),
                        "control-plane response is invalid");
  return document;
}

}  // namespace quenlow
