#pragma once

// International domain names: the UTS #46 mapping of a host name to its
// ASCII form, as the URL parser needs it.
//
// POSIX builds use ICU (nontransitional processing, bidi and CONTEXTJ
// checks, the hyphen and DNS length checks off as the URL standard wants).
// Windows builds use the system's IdnToAscii, which differs:
// - it maps transitionally ("faß.de" gives "fass.de", "ς" becomes "σ",
//   joiners are dropped) where the URL standard keeps them;
// - it applies the DNS length limits (63 bytes per label, 255 for the
//   name), which the URL standard leaves off;
// - it may refuse labels with hyphens in the third and fourth place that
//   the URL standard accepts.
// Hosts that are plain ASCII without "xn--" labels never reach this
// function, so the control-plane hosts in use behave the same everywhere.

#include <string>
#include <string_view>

#include "base/result.h"

namespace quenlow {

inline constexpr std::string_view kInvalidDomainNameMessage = "invalid international domain name";

// `domain` is valid UTF-8 (the caller checks). Fails with
// kInvalidDomainNameMessage for names the mapping refuses, and with
// "international domain names are unavailable" when the system has no
// mapping.
Result<std::string> DomainNameToAscii(std::string_view domain);

}  // namespace quenlow
