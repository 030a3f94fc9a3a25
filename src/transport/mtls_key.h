#pragma once

// The mutual-TLS key pair and its certificate request, made at enrollment
// and again at each certificate renewal.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/secret.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace quenlow {

// An ECDSA P-256 key pair. OpenSSL clears the key material when it is freed.
class MtlsKey {
 public:
  // "cannot generate mTLS key: " + reason on failure.
  static Result<MtlsKey> Generate();

  // The private key as PKCS#8 PEM ("-----BEGIN PRIVATE KEY-----").
  Result<SecretString> PrivateKeyPem() const;

  EVP_PKEY* get() const { return key_.get(); }

 private:
  struct Free {
    void operator()(EVP_PKEY* key) const;
  };
  explicit MtlsKey(EVP_PKEY* key) : key_(key) {}
  std::unique_ptr<EVP_PKEY, Free> key_;
};

// A PKCS#10 request signed with ECDSA and SHA-256 by `key`: subject common
// name `common_name` then organisation "Tessarine"; requested extensions key
// usage digitalSignature (critical) and extended key usage clientAuth; no
// subject alternative names. Returned in PEM with the "CERTIFICATE REQUEST"
// armour. Errors: "cannot generate mTLS CSR: " + reason (building,
// signing), "cannot encode mTLS CSR: " + reason (PEM encoding).
Result<std::string> BuildCsr(const MtlsKey& key, std::string_view common_name);

}  // namespace quenlow
