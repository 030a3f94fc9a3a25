/*
 * Creates a P-256 key, writes its private half as PEM and builds a certificate request signed with
 * it. Generate comes first, as it initialises OpenSSL and yields the key the other two work on.
 * Each of the three empties OpenSSL's error queue before working, so that OpenSslReason reports a
 * failure of the current call and not a leftover.
 */
#include "transport/mtls_key.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "transport/curl_runtime.h"

namespace quenlow {
namespace {

// Takes the newest queued error and then empties the queue, so a second call in a row gives
// "unknown error". The reason is a static string and survives the clearing.
std::string OpenSslReason() {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct ReqFree {
  void operator()(X509_REQ* req) const { X509_REQ_free(req); }
};
struct ExtensionsFree {
  void operator()(STACK_OF(X509_EXTENSION) * extensions) const {
    // Frees the elements along with the stack; freeing the stack alone would leak them.
    sk_X509_EXTENSION_pop_free(extensions, X509_EXTENSION_free);
  }
};

// The bytes written to a memory BIO.
std::string_view BioContents(BIO* bio) {
  // The view points into the BIO's own memory and must not be used after the BIO is freed.
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string_view(data, static_cast<std::size_t>(length)) : std::string_view();
}

// Position -1 with set 0 appends a separate name component, so the subject keeps the order of the
// calls.
Status AddNameEntry(X509_NAME* name, int nid, std::string_view value) {
  // A UTF8String set directly: the string table's 64-character bound for
  // common names would refuse host names that are legitimately longer.
  if (X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return Err(OpenSslReason());
  }
  return Ok();
}

Status AddExtension(STACK_OF(X509_EXTENSION) * extensions, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
  if (extension == nullptr) return Err(OpenSslReason());
  // A successful push hands the extension to the stack; after a failed one it is still owned here
  // and must be freed.
  if (sk_X509_EXTENSION_push(extensions, extension) == 0) {
    X509_EXTENSION_free(extension);
    return Err("out of memory");
  }
  return Ok();
}

Result<std::unique_ptr<X509_REQ, ReqFree>> SignedRequest(EVP_PKEY* key,
                                                         std::string_view common_name) {
  std::unique_ptr<X509_REQ, ReqFree> request(X509_REQ_new());
  if (!request) return Err(OpenSslReason());
  if (X509_REQ_set_version(request.get(), X509_REQ_VERSION_1) != 1) return Err(OpenSslReason());
  // Borrowed from the request: entries added to it land in the request, and it must not be freed
  // separately.
  X509_NAME* subject = X509_REQ_get_subject_name(request.get());
  RETURN_IF_ERROR(AddNameEntry(subject, NID_commonName, common_name));
  RETURN_IF_ERROR(AddNameEntry(subject, NID_organizationName, "Tessarine"));
  std::unique_ptr<STACK_OF(X509_EXTENSION), ExtensionsFree> extensions(
      sk_X509_EXTENSION_new_null());
  if (!extensions) return Err("out of memory");
  RETURN_IF_ERROR(AddExtension(extensions.get(), NID_key_usage, "critical,digitalSignature"));
  RETURN_IF_ERROR(AddExtension(extensions.get(), NID_ext_key_usage, "clientAuth"));
  // Signing comes last because the signature covers the subject, extensions and public key.
  // X509_REQ_sign returns the signature's length, hence the test against zero instead of 1.
  if (X509_REQ_add_extensions(request.get(), extensions.get()) != 1 ||
      X509_REQ_set_pubkey(request.get(), key) != 1 ||
      X509_REQ_sign(request.get(), key, EVP_sha256()) <= 0) {
    return Err(OpenSslReason());
  }
  return request;
}

}  // namespace

void MtlsKey::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

Result<MtlsKey> MtlsKey::Generate() {
  // Before OpenSSL's first use, or it reads its configuration files.
  if (!EnsureOpenSslInitialised()) return Err("cannot generate mTLS key: OpenSSL failed to start");
  ERR_clear_error();
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return Err("cannot generate mTLS key: " + OpenSslReason());
  return MtlsKey(key);
}

Result<SecretString> MtlsKey::PrivateKeyPem() const {
  ERR_clear_error();
  // A secure-heap BIO is cleared when freed.
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
  // No cipher is passed, so the PEM text is the unencrypted key.
  if (!bio ||
      PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Err("cannot encode mTLS private key: " + OpenSslReason());
  }
  return SecretString(BioContents(bio.get()));
}

Result<std::string> BuildCsr(const MtlsKey& key, std::string_view common_name) {
  ERR_clear_error();
  ASSIGN_OR_RETURN_WRAP(auto request, SignedRequest(key.get(), common_name),
                        "cannot generate mTLS CSR");
  // An ordinary memory BIO suffices, as a request carries only the public key.
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), request.get()) != 1) {
    return Err("cannot encode mTLS CSR: " + OpenSslReason());
  }
  return std::string(BioContents(bio.get()));
}

}  // namespace quenlow
