#pragma once

#include <string_view>

namespace quenlow {

// The public web-PKI root certificates (the Mozilla root programme's list as
// Debian's ca-certificates ships it), in PEM, compiled in at build time. The
// operating system's certificate store is never consulted.
std::string_view BuiltInRootCertificatesPem();

}  // namespace quenlow
