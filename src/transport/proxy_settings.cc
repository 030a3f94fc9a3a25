#include "transport/proxy_settings.h"

#include <array>
#include <cstdlib>

#include "base/ascii.h"
#include "base/outside_text.h"

namespace quenlow {
namespace {

std::optional<std::string> FirstSet(const EnvironmentLookup& lookup,
                                    std::initializer_list<const char*> names) {
  for (const char* name : names) {
    std::optional<std::string> value = lookup(name);
    // As for libcurl, an empty variable counts as unset.
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" sequences decoded; a "%" without two hexadecimal digits stays.
SecretString PercentDecoded(std::string_view text) {
  SecretString out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = HexValue(text[i + 1]);
      int low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        char decoded = static_cast<char>(high * 16 + low);
        out.append(std::string_view(&decoded, 1));
        i += 2;
        continue;
      }
    }
    out.append(text.substr(i, 1));
  }
  return out;
}

constexpr std::array<std::string_view, 5> kProxySchemes = {"http", "socks4", "socks4a", "socks5",
                                                           "socks5h"};

}  // namespace

Result<ProxySettings> SelectProxy(const EnvironmentLookup& lookup) {
  ProxySettings settings;
  settings.no_proxy = FirstSet(lookup, {"no_proxy", "NO_PROXY"}).value_or("");
  std::optional<std::string> value =
      FirstSet(lookup, {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
  if (!value) return settings;
  // The variable's text holds the credentials too.
  struct Wiper {
    std::string& text;
    ~Wiper() { WipeString(text); }
  } wiper{*value};

  std::string_view text = *value;
  std::string_view scheme = "http";
  std::string_view rest = text;
  if (std::size_t separator = text.find("://"); separator != std::string_view::npos) {
    scheme = text.substr(0, separator);
    rest = text.substr(separator + 3);
  }
  std::string lower_scheme = AsciiLower(scheme);
  bool known = false;
  for (std::string_view allowed : kProxySchemes) known = known || lower_scheme == allowed;
  if (!known) return Err("unsupported proxy scheme: " + QuoteOutsideText(scheme, 32));

  // Everything before the last "@" is taken for the credentials, so that no
  // part of them stays in the URL whatever characters they contain.
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = rest.substr(0, at);
    std::size_t colon = credentials.find(':');
    settings.user = PercentDecoded(credentials.substr(0, colon));
    if (colon != std::string_view::npos) {
      settings.password = PercentDecoded(credentials.substr(colon + 1));
    }
    rest = rest.substr(at + 1);
  }
  settings.url = lower_scheme + "://" + std::string(rest);
  return settings;
}

Result<ProxySettings> ProxyFromEnvironment() {
  return SelectProxy([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace quenlow
