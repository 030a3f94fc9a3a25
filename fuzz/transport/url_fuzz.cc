// The URL parser and the control-plane URL checks on arbitrary bytes.
// Besides not crashing: a parsed URL's serialisation parses again to the
// same serialisation, and a URL that passes the checks is https with no
// port, credentials, query, fragment or path.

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = quenlow::ParseUrl(text);
  if (url.has_value()) {
    std::string href = url->Href();
    auto again = quenlow::ParseUrl(href);
    Require(again.has_value() && again->Href() == href);
  }
  auto base = quenlow::ValidateControlPlaneUrl(text);
  if (base.has_value()) {
    Require(base->scheme == "https" && !base->port && base->username.empty() &&
            base->password.empty() && !base->query && !base->fragment && base->host &&
            !base->host->empty() && base->Pathname() == "/");
  }
  return 0;
}
