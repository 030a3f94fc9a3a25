#pragma once

// The control-plane base URL: HTTPS on port 443 with a host and nothing else,
// and the endpoint URLs derived from it.

#include <string>
#include <string_view>

#include "base/result.h"
#include "transport/url.h"

namespace quenlow {

inline constexpr std::string_view kEnrollPath = "/api/v1/agent/enroll";
inline constexpr std::string_view kEnrollConfirmPath = "/api/v1/agent/enroll/confirm";
inline constexpr std::string_view kSyncPath = "/api/v1/agent/sync";
inline constexpr std::string_view kRenewPath = "/api/v1/agent/renew";

// Parses `text` and applies the seven checks, in order; the first failing
// check gives the error text.
Result<Url> ValidateControlPlaneUrl(std::string_view text);

// `base` with its path replaced by `absolute_path` (which starts with "/").
Result<Url> EndpointUrl(const Url& base, std::string_view absolute_path);

}  // namespace quenlow
