#include "transport/control_plane_url.h"

namespace quenlow {

Result<Url> ValidateControlPlaneUrl(std::string_view text) {
  ASSIGN_OR_RETURN_WRAP(Url url, ParseUrl(text), "control-plane URL is invalid");
  if (url.scheme != "https") return Err("control-plane URL must use HTTPS");
  // The parser drops a port equal to the scheme's default, so any port left
  // is not 443.
  if (url.port.has_value() && *url.port != 443) {
    return Err("control-plane URL must use outbound TCP port 443");
  }
  if (!url.username.empty() || !url.password.empty()) {
    return Err("control-plane URL cannot contain credentials");
  }
  if (url.query.has_value() || url.fragment.has_value()) {
    return Err("control-plane URL cannot contain a query or fragment");
  }
  if (!url.host.has_value() || url.host->empty()) return Err("control-plane URL has no host");
  std::string path = url.Pathname();
  if (!path.empty() && path != "/") return Err("control-plane URL cannot contain a path");
  return url;
}

Result<Url> EndpointUrl(const Url& base, std::string_view absolute_path) {
  if (!absolute_path.starts_with('/')) return Err("endpoint path must be absolute");
  Url endpoint = base;
  endpoint.has_opaque_path = false;
  endpoint.opaque_path.clear();
  endpoint.query.reset();
  endpoint.fragment.reset();
  endpoint.path.clear();
  // Re-parse the result so that the endpoint is a URL the parser itself
  // would produce.
  std::string href = endpoint.Href() + std::string(absolute_path);
  return ParseUrl(href);
}

}  // namespace quenlow
