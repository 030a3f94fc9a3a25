// The PEM readers of the HTTPS client on arbitrary text: the private CA
// file split into its certificates, and an identity (a chain and a key)
// both as given and with the fixed key added, the way the identity PEM is
// joined from the stored chain and key. Besides not crashing: an accepted
// CA holds at least one certificate, an accepted identity a leaf that
// matches its key, and refusals are the known texts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/fixture_identity.h"
#include "transport/control_plane_client.h"
#include "transport/tls_identity.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool KnownIdentityRefusal(std::string_view error) {
  for (std::string_view text :
       {"more than one private key in the identity PEM", "no private key in the identity PEM",
        "the private key is encrypted", "no certificate in the identity PEM",
        "the certificate does not match the private key"}) {
    if (error == text) return true;
  }
  return error.starts_with("malformed PEM: ") || error.starts_with("malformed private key: ") ||
         error.starts_with("malformed certificate in the identity PEM: ");
}

void CheckIdentity(std::string_view pem) {
  auto identity = quenlow::ParseTlsIdentity(pem);
  if (!identity.has_value()) {
    Require(KnownIdentityRefusal(identity.error()));
    return;
  }
  Require(identity->leaf && identity->key);
  Require(X509_check_private_key(identity->leaf.get(), identity->key.get()) == 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto certificates = quenlow::ParseCaCertificates(text);
  if (certificates.has_value()) {
    Require(!certificates->empty());
    for (const auto& certificate : *certificates) Require(certificate != nullptr);
  } else {
    Require(certificates.error() == "no certificate in the CA file (--ca-file)" ||
            certificates.error().starts_with("malformed PEM in the CA file (--ca-file): ") ||
            certificates.error().starts_with("malformed certificate in the CA file (--ca-file): "));
  }
  CheckIdentity(text);
  CheckIdentity(quenlow::IdentityPem(text, quenlow::fuzzing::kFixtureKeyPem).view());
  return 0;
}
