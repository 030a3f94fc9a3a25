#pragma once

// The PEM material of the HTTPS client: the private CA certificates and the
// client identity (certificate chain and private key), parsed with OpenSSL
// before any connection so that a bad input fails with a clear reason.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/unix_millis.h"

namespace quenlow {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509StorePtr = std::unique_ptr<X509_STORE, X509StoreFree>;

// The client identity, parsed once; its PEM text is not kept.
struct TlsIdentity {
  X509Ptr leaf;
  std::vector<X509Ptr> chain;
  PkeyPtr key;
};

// The certificate, the private key and any further certificates of `pem`.
// Errors name what is missing or malformed ("no private key in the identity
// PEM", "the certificate does not match the private key", ...).
Result<TlsIdentity> ParseTlsIdentity(std::string_view pem);

// Every certificate of a CA PEM text, the --ca-file or its copy in the
// state ("no certificate in the CA file (--ca-file)", "malformed PEM in the
// CA file (--ca-file): " + reason).
Result<std::vector<X509Ptr>> ParseCaCertificates(std::string_view pem);

// The first certificate of a chain PEM text, its leaf ("no certificate in
// the certificate chain", "malformed certificate in the certificate chain: "
// + reason, "malformed PEM: " + reason).
Result<X509Ptr> ParseLeafCertificate(std::string_view chain_pem);

// Whether `certificate` is valid at `at`, allowing `skew` either way for
// clocks that disagree: "certificate is not yet valid", "certificate has
// expired" or "certificate validity period is unreadable".
Status CheckValidAt(const X509& certificate, UnixMillis at, std::chrono::milliseconds skew);

// A trust store holding exactly `roots`, with the chain-building flags
// libcurl sets on the stores it fills itself (trusted certificates first;
// an intermediate in the store is a trust anchor as a root is). Built once
// and shared by every connection's context, so that each connection does
// not parse the roots again (the public roots take ~20 ms of CPU).
// nullptr when OpenSSL cannot allocate it.
X509StorePtr MakeTrustStore(const std::vector<X509Ptr>& roots);

// Makes `identity` the client certificate and key of `context`.
bool InstallTlsIdentity(SSL_CTX* context, const TlsIdentity& identity);

}  // namespace quenlow
