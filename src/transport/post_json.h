#pragma once

// post-json: sends an envelope and reads the reply as the expected record.

#include <nlohmann/json.hpp>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "transport/https_client.h"
#include "transport/url.h"

namespace quenlow {

// The reply to `envelope` as a strictly parsed JSON document; a reply that
// is not JSON fails with "control-plane response is invalid: " + reason.
// The transport errors are HttpsClient::PostJson's.
Result<nlohmann::json> PostJsonDocument(HttpsClient& client, const Url& endpoint,
                                        std::string_view envelope);

// "control-plane response is invalid: " + `reason`, which may quote the
// reply (a member name, say), escaped and bounded.
Error InvalidResponse(const Error& reason);

// The reply read as a record by `read`; a missing or mistyped member fails
// with "control-plane response is invalid: " + description.
template <typename Record>
Result<Record> PostJson(HttpsClient& client, const Url& endpoint, std::string_view envelope,
                        Result<Record> (*read)(nlohmann::json)) {
  ASSIGN_OR_RETURN(nlohmann::json document, PostJsonDocument(client, endpoint, envelope));
  Result<Record> record = read(std::move(document));
  if (!record.has_value()) return InvalidResponse(record.error_value());
  return record;
}

}  // namespace quenlow
