#pragma once

// Host parsing of the WHATWG URL standard: bracketed IPv6, IPv4 in every form
// the standard accepts (0x7f.1, 2130706433, ...), international domain names
// through UTS #46 (ICU), and the opaque hosts of non-special schemes.

#include <string>
#include <string_view>

#include "base/result.h"

namespace quenlow {

// Parses `input` (UTF-8, already free of tabs and newlines) and returns the
// host serialised as the standard does: a lower-case ASCII domain, dotted
// IPv4, "[" + compressed IPv6 + "]", or the percent-encoded opaque host.
// `opaque` is true for non-special schemes.
Result<std::string> ParseUrlHost(std::string_view input, bool opaque);

// The domain-to-ASCII step alone (UTS #46 non-transitional, no STD3 rules,
// hyphen and DNS-length checks off, bidi and joiner checks on).
Result<std::string> DomainToAscii(std::string_view domain);

// Percent-decodes `input` byte by byte; "%" not followed by two hex digits
// stays as it is.
std::string PercentDecode(std::string_view input);

}  // namespace quenlow
