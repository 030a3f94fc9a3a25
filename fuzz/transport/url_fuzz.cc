// The URL parser, the control-plane URL checks and the endpoint URLs
// derived from the base, on arbitrary bytes. Besides not crashing: a parsed
// URL's serialisation parses again to the same serialisation; a URL that
// passes the checks is https with no port, credentials, query, fragment or
// path; and each of its four endpoints is that same origin with exactly the
// endpoint's path.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "transport/control_plane_url.h"
#include "transport/url.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckEndpoints(const quenlow::Url& base) {
  const std::string origin = base.Href().substr(0, base.Href().size() - 1);
  for (std::string_view path : {quenlow::kEnrollPath, quenlow::kEnrollConfirmPath,
                                quenlow::kSyncPath, quenlow::kRenewPath}) {
    auto endpoint = quenlow::EndpointUrl(base, path);
    Require(endpoint.has_value());
    Require(endpoint->scheme == "https" && endpoint->host == base.host && !endpoint->port &&
            endpoint->username.empty() && endpoint->password.empty() && !endpoint->query &&
            !endpoint->fragment);
    Require(endpoint->Pathname() == path);
    Require(endpoint->Href() == origin + std::string(path));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = quenlow::ParseUrl(text);
  if (url.has_value()) {
    std::string href = url->Href();
    auto again = quenlow::ParseUrl(href);
    Require(again.has_value() && again->Href() == href);
    // Any parsed URL may be handed in as a base: no crash, whatever comes out.
    (void)quenlow::EndpointUrl(*url, quenlow::kSyncPath);
  }
  auto base = quenlow::ValidateControlPlaneUrl(text);
  if (base.has_value()) {
    Require(base->scheme == "https" && !base->port && base->username.empty() &&
            base->password.empty() && !base->query && !base->fragment && base->host &&
            !base->host->empty() && base->Pathname() == "/");
    Require(base->Href().ends_with("/"));
    CheckEndpoints(*base);
  }
  return 0;
}
