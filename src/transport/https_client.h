#pragma once

// The HTTPS client of the control-plane exchange: HTTP/1.1 over TLS 1.2 or
// 1.3 through libcurl, with fixed settings, a choice of trust roots, an
// optional client identity and bounded responses.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"
#include "transport/url.h"

namespace quenlow {

inline constexpr std::string_view kUserAgent = "quenlow-agent/0.1.0";
inline constexpr std::size_t kResponseSizeLimit = 1048576;
inline constexpr std::string_view kAbandonedMessage =
    "outbound HTTPS request failed: abandoned because the agent is stopping";

// The time limits; tests shorten them.
struct HttpsClientLimits {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds whole_request{30000};
  // Asked before a request and about once a second while it is in progress;
  // true abandons it. The run loop's way to stop sooner when asked twice.
  std::function<bool()> abandon;
};

class HttpsClient {
 public:
  // Trust: only the certificates of `private_ca_pem` when given, otherwise
  // the built-in public roots. `identity_pem` (certificate chain then
  // private key) is checked here, so a bad identity fails before any
  // connection; it is wiped before this returns, whatever the outcome.
  // Errors: "mTLS identity is invalid: " + reason for the identity,
  // "cannot construct HTTPS client: " + reason for anything else.
  static Result<std::unique_ptr<HttpsClient>> Build(std::optional<std::string_view> private_ca_pem,
                                                    std::optional<SecretString> identity_pem,
                                                    HttpsClientLimits limits = {});
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // POSTs `json_body` as application/json and returns the body of a 2xx
  // response. Errors: "outbound HTTPS request failed: " (connection, TLS,
  // sending, time limits), "control plane returned HTTP " + status + " " +
  // reason phrase (the body is not read), "control-plane response exceeds
  // the size limit" (declared or streamed beyond 1 MiB), "cannot read
  // control-plane response: " (a failure while reading the body),
  // kAbandonedMessage (when `abandon` said so). A connection that failed
  // says whether it was meant for the proxy or the control plane
  // ("outbound HTTPS request failed: connecting to the proxy: ...").
  Result<std::string> PostJson(const Url& endpoint, std::string_view json_body);

 private:
  struct Impl;
  explicit HttpsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlow
