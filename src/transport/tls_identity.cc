/*
 * Turns PEM text into OpenSSL objects and installs them on TLS contexts. The text is first cut
 * into labelled blocks, then the blocks are decoded as certificates or as the one private key, and
 * ownership leaves through smart pointers. Parse failures come back as results whose reason is
 * taken from OpenSSL's per-thread error queue, so the parsing code empties that queue before
 * reading PEM and again when it reports a reason. The key is matched against the leaf before an
 * identity is returned, and again once both are on a context.
 */
#include "transport/tls_identity.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <ctime>
#include <optional>
#include <string>

#include "base/secret.h"

namespace quenlow {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The reason text of the most recent OpenSSL error, and a clean queue.
std::string OpenSslReason(std::string_view fallback) {
  // Peeking leaves the error in place while its text is looked up; clearing it afterwards keeps it
  // from being taken for the cause of a later failure. The fallback covers both an empty queue and
  // a code without a registered text.
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

bool LastErrorIsNoStartLine() {
  // PEM_read_bio reports the end of the input as a missing BEGIN line, so this is how
  // ReadPemBlocks tells "no more blocks" from a real decoding failure.
  unsigned long code = ERR_peek_last_error();
  return ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
}

// One PEM block: its label and its decoded bytes (wiped, they may be a key).
struct PemBlock {
  std::string label;
  SecretBytes der;
};

// Splits `pem` into its blocks. Text between blocks is ignored; a block
// whose content does not decode makes the whole text malformed.
Result<std::vector<PemBlock>> ReadPemBlocks(std::string_view pem) {
  // The end of the loop below is judged by the last queued error, so one left by earlier OpenSSL
  // work on this thread must not be there to be misread.
  ERR_clear_error();
  if (pem.empty()) return std::vector<PemBlock>();
  // The memory BIO reads `pem` in place without copying it, so the text must stay alive until the
  // loop is done.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return Err(OpenSslReason("out of memory"));
  std::vector<PemBlock> blocks;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) break;
    PemBlock block{name, SecretBytes(data, static_cast<std::size_t>(length))};
    // PEM_read_bio allocated all three buffers, so they are released on each pass; the data is
    // wiped as well because it may be a private key.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<std::size_t>(length));
    blocks.push_back(std::move(block));
  }
  // Text with no PEM in it ends the loop in the normal way and gives an empty list, not an error;
  // callers then report what they miss.
  if (!LastErrorIsNoStartLine()) return Err(OpenSslReason("unknown error"));
  ERR_clear_error();
  return blocks;
}

Result<X509Ptr> DecodeCertificate(const PemBlock& block) {
  // d2i_X509 advances the pointer it is given, so it gets a local cursor.
  const unsigned char* cursor = block.der.data();
  X509Ptr certificate(d2i_X509(nullptr, &cursor, static_cast<long>(block.der.size())));
  if (!certificate) return Err(OpenSslReason("unknown error"));
  return certificate;
}

// Every certificate of `pem`, in order; blocks of other kinds are skipped.
Result<std::vector<X509Ptr>> ReadCertificates(const std::vector<PemBlock>& blocks,
                                              std::string_view what) {
  std::vector<X509Ptr> certificates;
  for (const PemBlock& block : blocks) {
    // The label must match exactly. Skipping the rest lets an identity PEM carry its key among its
    // certificates.
    if (block.label != "CERTIFICATE") continue;
    ASSIGN_OR_RETURN_WRAP(X509Ptr certificate, DecodeCertificate(block),
                          "malformed certificate in the " + std::string(what));
    certificates.push_back(std::move(certificate));
  }
  // A successful result thus holds at least one certificate, which is why callers use front()
  // without a check.
  if (certificates.empty()) return Err("no certificate in the " + std::string(what));
  return certificates;
}

// A certificate time as milliseconds since the epoch; nothing when it
// cannot be read.
std::optional<UnixMillis> UnixMillisOf(const ASN1_TIME* time) {
  std::tm parts{};
  // ASN1_TIME_to_tm reads a null time as the current moment, so null is refused first.
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
  using namespace std::chrono;
  // A tm counts years from 1900 and months from 0, so 124, 1 and 29 become 2024-02-29. The sum
  // below treats the fields as UTC; mktime would apply the local time zone.
  const year_month_day date{year{parts.tm_year + 1900},
                            month{static_cast<unsigned>(parts.tm_mon + 1)},
                            day{static_cast<unsigned>(parts.tm_mday)}};
  if (!date.ok()) return std::nullopt;
  const sys_seconds moment =
      sys_days{date} + hours{parts.tm_hour} + minutes{parts.tm_min} + seconds{parts.tm_sec};
  return duration_cast<milliseconds>(moment.time_since_epoch()).count();
}

}  // namespace

Result<X509Ptr> ParseLeafCertificate(std::string_view chain_pem) {
  ASSIGN_OR_RETURN_WRAP(std::vector<PemBlock> blocks, ReadPemBlocks(chain_pem), "malformed PEM");
  // Later certificates are decoded too, so a malformed one fails the call even though only the
  // leaf is returned.
  ASSIGN_OR_RETURN(std::vector<X509Ptr> certificates,
                   ReadCertificates(blocks, "certificate chain"));
  return std::move(certificates.front());
}

// Both bounds are inclusive after widening: with not_before at 10000 and a skew of 3000, an `at`
// of 7000 passes and 6999 is not yet valid.
Status CheckValidAt(const X509& certificate, UnixMillis at, std::chrono::milliseconds skew) {
  const std::optional<UnixMillis> not_before = UnixMillisOf(X509_get0_notBefore(&certificate));
  const std::optional<UnixMillis> not_after = UnixMillisOf(X509_get0_notAfter(&certificate));
  if (!not_before || !not_after) return Err("certificate validity period is unreadable");
  // Certificate times lie within years 0 to 9999, so neither sum overflows.
  if (*not_before - skew.count() > at) return Err("certificate is not yet valid");
  if (*not_after + skew.count() < at) return Err("certificate has expired");
  return Ok();
}

Result<std::vector<X509Ptr>> ParseCaCertificates(std::string_view pem) {
  ASSIGN_OR_RETURN_WRAP(std::vector<PemBlock> blocks, ReadPemBlocks(pem),
                        "malformed PEM in the CA file (--ca-file)");
  return ReadCertificates(blocks, "CA file (--ca-file)");
}

Result<TlsIdentity> ParseTlsIdentity(std::string_view pem) {
  ASSIGN_OR_RETURN_WRAP(std::vector<PemBlock> blocks, ReadPemBlocks(pem), "malformed PEM");
  TlsIdentity identity;
  const PemBlock* key_block = nullptr;
  for (const PemBlock& block : blocks) {
    // The suffix also matches labels such as "RSA PRIVATE KEY" and "EC PRIVATE KEY", so two keys
    // in different formats still count as two. `key_block` points into `blocks`, which must not
    // change while it is in use.
    if (block.label.ends_with("PRIVATE KEY")) {
      if (key_block != nullptr) return Err("more than one private key in the identity PEM");
      key_block = &block;
    }
  }
  if (key_block == nullptr) return Err("no private key in the identity PEM");
  // Tested before decoding so that the caller hears about the encryption and not about a malformed
  // key.
  if (key_block->label == "ENCRYPTED PRIVATE KEY") return Err("the private key is encrypted");
  const unsigned char* cursor = key_block->der.data();
  identity.key.reset(
      d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(key_block->der.size())));
  if (!identity.key) return Err("malformed private key: " + OpenSslReason("unknown error"));

  ASSIGN_OR_RETURN(std::vector<X509Ptr> certificates, ReadCertificates(blocks, "identity PEM"));
  identity.leaf = std::move(certificates.front());
  // The leaf has to be the first certificate in the PEM; the others keep their order.
  for (std::size_t i = 1; i < certificates.size(); ++i) {
    identity.chain.push_back(std::move(certificates[i]));
  }
  if (X509_check_private_key(identity.leaf.get(), identity.key.get()) != 1) {
    ERR_clear_error();
    return Err("the certificate does not match the private key");
  }
  return identity;
}

X509StorePtr MakeTrustStore(const std::vector<X509Ptr>& roots) {
  X509StorePtr store(X509_STORE_new());
  if (!store) return nullptr;
  // A root listed twice is added once (OpenSSL ignores the repeat).
  for (const X509Ptr& root : roots) {
    // The store takes its own reference, so `roots` keeps its certificates and may be destroyed
    // before the store.
    if (X509_STORE_add_cert(store.get(), root.get()) != 1) {
      ERR_clear_error();
      return nullptr;
    }
  }
  if (X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN) !=
      1) {
    return nullptr;
  }
  return store;
}

// The leaf goes in first because SSL_CTX_add1_chain_cert attaches to the context's current
// certificate. OpenSSL takes its own references here, so one identity can serve several contexts.
// After a false return the context may be partly set up.
bool InstallTlsIdentity(SSL_CTX* context, const TlsIdentity& identity) {
  if (SSL_CTX_use_certificate(context, identity.leaf.get()) != 1) return false;
  for (const X509Ptr& certificate : identity.chain) {
    if (SSL_CTX_add1_chain_cert(context, certificate.get()) != 1) return false;
  }
  return SSL_CTX_use_PrivateKey(context, identity.key.get()) == 1 &&
         SSL_CTX_check_private_key(context) == 1;
}

}  // namespace quenlow
