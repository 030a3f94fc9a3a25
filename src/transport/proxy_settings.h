#pragma once

// The proxy of the HTTPS client, chosen from the environment as libcurl
// chooses it for an https URL, and handed to libcurl without credentials in
// its URL: libcurl quotes a proxy URL it cannot use in its error texts, and
// those texts reach standard error and the local log.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

namespace quenlow {

struct ProxySettings {
  // The proxy URL without user name and password; empty: no proxy.
  std::string url;
  // Percent-decoded credentials, when the proxy URL had any.
  std::optional<SecretString> user;
  std::optional<SecretString> password;
  // Hosts reached without the proxy (libcurl's NO_PROXY syntax).
  std::string no_proxy;
};

// The value of an environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The proxy is the first non-empty one of https_proxy, HTTPS_PROXY,
// all_proxy and ALL_PROXY; the exceptions come from no_proxy or NO_PROXY.
// A proxy URL may use the schemes http (also when none is written), socks4,
// socks4a, socks5 and socks5h: an https proxy would need trust settings of
// its own. Errors: "unsupported proxy scheme: " + the scheme.
Result<ProxySettings> SelectProxy(const EnvironmentLookup& lookup);

// SelectProxy over this process's environment.
Result<ProxySettings> ProxyFromEnvironment();

}  // namespace quenlow
