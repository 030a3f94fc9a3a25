#pragma once

// An absolute URL parsed with the WHATWG URL standard's basic parser (no base
// URL, no state override), and its serialisation.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quenlow {

struct Url {
  std::string scheme;  // lower case, without the ":"
  std::string username;
  std::string password;
  std::optional<std::string> host;    // serialised host; "" is an empty host
  std::optional<std::uint16_t> port;  // absent when none or the scheme's default
  bool has_opaque_path = false;
  std::string opaque_path;        // when has_opaque_path
  std::vector<std::string> path;  // otherwise
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool IsSpecial() const;
  // The path as a string: the opaque path, or "/" + each segment.
  std::string Pathname() const;
  // The whole URL, as the standard serialises it (its "href").
  std::string Href() const;
};

// Parses `input` as an absolute URL. Errors describe the first failure.
Result<Url> ParseUrl(std::string_view input);

// The default port of a special scheme, or nullopt.
std::optional<std::uint16_t> DefaultPort(std::string_view scheme);

}  // namespace quenlow
