#include "transport/https_client.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <vector>

#include "transport/built_in_roots.h"
#include "transport/curl_runtime.h"
#include "transport/reason_phrase.h"

namespace quenlow {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The client identity, parsed once; its PEM text does not outlive Build.
struct Identity {
  X509Ptr leaf;
  std::vector<X509Ptr> chain;
  PkeyPtr key;
};

// The reason text of the most recent OpenSSL error, and a clean queue.
std::string OpenSslReason(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

bool LastErrorIsNoStartLine() {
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
  ERR_clear_error();
  if (pem.empty()) return std::vector<PemBlock>();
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
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_clear_free(data, static_cast<std::size_t>(length));
    blocks.push_back(std::move(block));
  }
  if (!LastErrorIsNoStartLine()) return Err(OpenSslReason("unknown error"));
  ERR_clear_error();
  return blocks;
}

Result<X509Ptr> DecodeCertificate(const PemBlock& block) {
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
    if (block.label != "CERTIFICATE") continue;
    ASSIGN_OR_RETURN_WRAP(X509Ptr certificate, DecodeCertificate(block),
                          "malformed certificate in the " + std::string(what));
    certificates.push_back(std::move(certificate));
  }
  if (certificates.empty()) return Err("no certificate in the " + std::string(what));
  return certificates;
}

Result<std::vector<X509Ptr>> ReadCaCertificates(std::string_view pem) {
  ASSIGN_OR_RETURN_WRAP(std::vector<PemBlock> blocks, ReadPemBlocks(pem), "malformed CA PEM");
  return ReadCertificates(blocks, "CA PEM");
}

Result<Identity> ParseIdentity(std::string_view pem) {
  ASSIGN_OR_RETURN_WRAP(std::vector<PemBlock> blocks, ReadPemBlocks(pem), "malformed PEM");
  Identity identity;
  const PemBlock* key_block = nullptr;
  for (const PemBlock& block : blocks) {
    if (block.label.ends_with("PRIVATE KEY")) {
      if (key_block != nullptr) return Err("more than one private key in the identity PEM");
      key_block = &block;
    }
  }
  if (key_block == nullptr) return Err("no private key in the identity PEM");
  if (key_block->label == "ENCRYPTED PRIVATE KEY") return Err("the private key is encrypted");
  const unsigned char* cursor = key_block->der.data();
  identity.key.reset(
      d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(key_block->der.size())));
  if (!identity.key) return Err("malformed private key: " + OpenSslReason("unknown error"));

  ASSIGN_OR_RETURN(std::vector<X509Ptr> certificates, ReadCertificates(blocks, "identity PEM"));
  identity.leaf = std::move(certificates.front());
  for (std::size_t i = 1; i < certificates.size(); ++i) {
    identity.chain.push_back(std::move(certificates[i]));
  }
  if (X509_check_private_key(identity.leaf.get(), identity.key.get()) != 1) {
    ERR_clear_error();
    return Err("the certificate does not match the private key");
  }
  return identity;
}

// Installs the parsed identity in each TLS context libcurl creates.
CURLcode InstallIdentity(CURL*, void* ssl_ctx, void* user) {
  const auto* identity = static_cast<const Identity*>(user);
  auto* context = static_cast<SSL_CTX*>(ssl_ctx);
  if (SSL_CTX_use_certificate(context, identity->leaf.get()) != 1) return CURLE_SSL_CERTPROBLEM;
  for (const X509Ptr& certificate : identity->chain) {
    if (SSL_CTX_add1_chain_cert(context, certificate.get()) != 1) return CURLE_SSL_CERTPROBLEM;
  }
  if (SSL_CTX_use_PrivateKey(context, identity->key.get()) != 1 ||
      SSL_CTX_check_private_key(context) != 1) {
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

}  // namespace

struct HttpsClient::Impl {
  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
  }

  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  std::string trust_pem;
  std::optional<Identity> identity;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // State of the request in progress.
  std::string body;
  bool final_headers_seen = false;
  long refused_status = 0;
  bool too_large = false;

  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user);
};

// Called once per header line; the empty line ends a response's headers.
// Status and declared length are decided there, before any body byte.
std::size_t HttpsClient::Impl::OnHeader(char* data, std::size_t size, std::size_t count,
                                        void* user) {
  auto* self = static_cast<Impl*>(user);
  std::size_t length = size * count;
  std::string_view line(data, length);
  if (line != "\r\n" && line != "\n") return length;
  long status = 0;
  curl_easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return length;  // an interim response; the final one follows
  self->final_headers_seen = true;
  if (status > 299) {
    self->refused_status = status;
    return 0;  // aborts the transfer: the body is not read
  }
  curl_off_t declared = -1;
  curl_easy_getinfo(self->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  if (declared > static_cast<curl_off_t>(kResponseSizeLimit)) {
    self->too_large = true;
    return 0;
  }
  return length;
}

// Counts streamed bytes: a chunked or close-delimited body declares nothing.
std::size_t HttpsClient::Impl::OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* self = static_cast<Impl*>(user);
  std::size_t length = size * count;
  if (length > kResponseSizeLimit - self->body.size()) {
    self->too_large = true;
    return 0;
  }
  self->body.append(data, length);
  return length;
}

HttpsClient::HttpsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsClient::~HttpsClient() = default;

Result<std::unique_ptr<HttpsClient>> HttpsClient::Build(
    std::optional<std::string_view> private_ca_pem, std::optional<SecretString> identity_pem,
    HttpsClientLimits limits) {
  auto impl = std::make_unique<Impl>();
  if (identity_pem) {
    auto identity = ParseIdentity(identity_pem->view());
    identity_pem->Wipe();
    if (!identity.has_value()) return Wrap("mTLS identity is invalid", identity.error_value());
    impl->identity = std::move(identity).value();
  }
  if (private_ca_pem) {
    auto certificates = ReadCaCertificates(*private_ca_pem);
    if (!certificates.has_value()) {
      return Wrap("cannot construct HTTPS client", certificates.error_value());
    }
    impl->trust_pem = std::string(*private_ca_pem);
  } else {
    impl->trust_pem = std::string(BuiltInRootCertificatesPem());
  }

  if (!EnsureCurlInitialised())
    return Err("cannot construct HTTPS client: libcurl failed to start");
  impl->curl = curl_easy_init();
  if (impl->curl == nullptr) return Err("cannot construct HTTPS client: libcurl failed to start");
  for (const char* header : {"Accept: */*", "Content-Type: application/json", "Expect:"}) {
    curl_slist* extended = curl_slist_append(impl->headers, header);
    if (extended == nullptr) return Err("cannot construct HTTPS client: out of memory");
    impl->headers = extended;
  }

  CURL* curl = impl->curl;
  curl_blob trust{impl->trust_pem.data(), impl->trust_pem.size(), CURL_BLOB_NOCOPY};
  bool ok = true;
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, impl->error_buffer));
  set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(kUserAgent).c_str()));
  set(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, impl->headers));
  set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
  // Only the roots given here: no CA file, no CA folder of the system.
  set(curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr));
  set(curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr));
  set(curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &trust));
  set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count())));
  set(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.whole_request.count())));
  set(curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L));
  set(curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 60L));
  // Proxy responses to CONNECT are not the control plane's headers.
  set(curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Impl::OnHeader));
  set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, impl.get()));
  set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::OnBody));
  set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, impl.get()));
  if (impl->identity) {
    set(curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &InstallIdentity));
    set(curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &*impl->identity));
  }
  if (!ok) return Err("cannot construct HTTPS client: libcurl rejected a setting");
  return std::unique_ptr<HttpsClient>(new HttpsClient(std::move(impl)));
}

Result<std::string> HttpsClient::PostJson(const Url& endpoint, std::string_view json_body) {
  Impl& s = *impl_;
  s.body.clear();
  s.final_headers_seen = false;
  s.refused_status = 0;
  s.too_large = false;
  s.error_buffer[0] = '\0';

  std::string url = endpoint.Href();
  curl_easy_setopt(s.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(s.curl, CURLOPT_POST, 1L);
  curl_easy_setopt(s.curl, CURLOPT_POSTFIELDS, json_body.data());
  curl_easy_setopt(s.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
  CURLcode code = curl_easy_perform(s.curl);
  curl_easy_setopt(s.curl, CURLOPT_POSTFIELDS, nullptr);

  if (s.refused_status != 0) {
    return Err("control plane returned HTTP " + std::to_string(s.refused_status) + " " +
               std::string(StandardReasonPhrase(s.refused_status)));
  }
  if (s.too_large) return Err("control-plane response exceeds the size limit");
  if (code != CURLE_OK) {
    std::string description = s.error_buffer[0] != '\0' ? s.error_buffer : curl_easy_strerror(code);
    if (s.final_headers_seen && code != CURLE_OPERATION_TIMEDOUT) {
      return Err("cannot read control-plane response: " + description);
    }
    return Err("outbound HTTPS request failed: " + description);
  }
  if (!s.final_headers_seen) return Err("outbound HTTPS request failed: no response");
  return std::move(s.body);
}

}  // namespace quenlow
