#pragma once

// The TLS and HTTP policy of the control-plane client, written down in one
// place: see the comment at the top of https_policy.cc.

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "transport/https_client.h"
#include "transport/proxy_settings.h"
#include "transport/tls_identity.h"

namespace quenlow {

// What the TLS context of a new connection needs besides the fixed policy.
struct TlsContextInputs {
  // The host of the request under way, as its URL serialises it (an IPv6
  // address in brackets); set before each request.
  std::string host;
  // The client identity, when the client has one.
  const TlsIdentity* identity = nullptr;
  // The only certificates trusted: the private CA's or the public roots.
  X509_STORE* trust = nullptr;
};

// Sets every option of the policy on `curl`, including the hook that
// configures the TLS context of each new connection from `tls`, which must
// outlive `curl`.
Status ApplyHttpsPolicy(CURL* curl, TlsContextInputs* tls, const ProxySettings& proxy,
                        const HttpsClientLimits& limits);

// The framing rules for a response, fed with the header lines as libcurl
// hands them over (status line, header lines, the empty line; trailers of a
// chunked body are ignored). Each status line starts a new response.
class ResponseFraming {
 public:
  void Observe(std::string_view line);

  // Once the empty line has been seen: why the body cannot be read safely
  // ("unsupported transfer coding: ...", "ambiguous message framing: ...").
  const std::optional<std::string>& problem() const { return problem_; }
  // The declared body length, saturating.
  const std::optional<std::uint64_t>& declared_length() const { return length_; }

 private:
  void Header(std::string_view name, std::string_view value);
  void Finish();
  void Refuse(std::string why);

  bool in_headers_ = false;
  std::string last_name_;  // lower case; for folded lines
  std::optional<std::uint64_t> length_;
  bool has_transfer_encoding_ = false;
  std::string codings_;  // every Transfer-Encoding value, joined by ", "
  std::optional<std::string> problem_;
};

}  // namespace quenlow
