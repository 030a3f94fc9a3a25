// The control-plane client's TLS and HTTP policy. The agent states it here
// rather than inheriting the defaults of libcurl and OpenSSL, which differ
// between versions, builds and platforms (the Windows build links a libcurl
// of its own).
//
// Trust
// - Roots: only the certificates of the private CA text when one is given,
//   otherwise the public roots compiled into the program. No CA file or
//   folder of the system is consulted, whatever SSL_CERT_FILE or SSL_CERT_DIR
//   say.
// - Every certificate of the CA text is a trust anchor, self-signed or not:
//   an intermediate, or the server's own certificate, ends the chain there
//   (partial chains are accepted).
// - No revocation checking: no CRL, no OCSP, no stapled response required.
// - The host is checked inside chain verification, during the handshake, so
//   a server whose certificate names another host is refused before the
//   client certificate (which names the asset) is sent. Only subject
//   alternative names count (DNS names for a host name, IP addresses for an
//   address); the subject's common name never does (RFC 9525), and a
//   wildcard must be a whole left-most label. libcurl checks the host once
//   more after the handshake.
//
// TLS
// - TLS 1.2 or 1.3, at OpenSSL security level 2: keys and signatures of at
//   least 112 bits of security (RSA of 2048 bits or more, no SHA-1).
// - TLS 1.2: ECDHE key exchange with AES-GCM or ChaCha20-Poly1305 only
//   (forward secrecy and AEAD). TLS 1.3: the suites OpenSSL offers by default,
//   all of which have both.
// - OpenSSL reads no configuration file (neither openssl.cnf nor the one
//   OPENSSL_CONF names), so no file can lower this floor or load provider or
//   engine modules into the agent; the floor is also set on every context,
//   so it holds with an OpenSSL that did read one.
// - No key log is ever written, whatever SSLKEYLOGFILE says.
// - The client identity comes from the agent's state only and is installed
//   on every context.
//
// HTTP
// - HTTP/1.1 over https only; redirects are not followed; POST with fixed
//   headers (User-Agent, Accept "*/*", Content-Type "application/json", no
//   "Expect: 100-continue").
// - Connect limit 10 s, whole request 30 s; TCP keep-alive after 60 s idle;
//   a client reuses its connections.
// - No content coding is asked for or decoded. Chunked is the only transfer
//   coding accepted. A response whose framing two readers could read
//   differently is refused before its body is used (RFC 9110 8.6, RFC 9112
//   6.3): Content-Length together with Transfer-Encoding, Content-Length
//   values that differ, a Content-Length that is not a decimal number, white
//   space before the colon or a folded line in either header.
// - The body is bounded to 1 MiB, declared or streamed (see HttpsClient).
// - No cookies, no .netrc, no HSTS or Alt-Svc caches.
//
// Proxy
// - From the environment (ProxySettings): https_proxy or HTTPS_PROXY, then
//   all_proxy or ALL_PROXY; no_proxy or NO_PROXY lists hosts reached
//   directly. http and socks proxies only. The credentials of a proxy URL are
//   handed to libcurl apart from the URL, so that its error texts (which
//   quote a proxy URL they cannot use) never contain them.
// - Through an http proxy the connection is always a CONNECT tunnel: the
//   proxy sees the host and port, never the TLS content.
//
// Messages: libcurl's error texts can quote outside text (a proxy URL, a
// certificate's names); they are shown escaped and bounded.

#include "transport/https_policy.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <limits>
#include <vector>

#include "base/ascii.h"
#include "base/outside_text.h"

namespace quenlow {
namespace {

constexpr int kSecurityLevel = 2;
constexpr char kTls12Ciphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// OpenSSL's own default, written out so that no configuration changes it.
constexpr char kTls13Suites[] =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";

bool IsIpv4Literal(std::string_view host) {
  return !host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

// The host the server's certificate must name, checked by OpenSSL while it
// verifies the chain.
bool RequireHost(SSL_CTX* context, std::string_view host) {
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
  X509_VERIFY_PARAM_set_hostflags(
      param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    std::string address(host.substr(1, host.size() - 2));
    return X509_VERIFY_PARAM_set1_ip_asc(param, address.c_str()) == 1;
  }
  if (IsIpv4Literal(host)) {
    std::string address(host);
    return X509_VERIFY_PARAM_set1_ip_asc(param, address.c_str()) == 1;
  }
  // A fully qualified name's final dot is not part of a certificate's names.
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  return !host.empty() && X509_VERIFY_PARAM_set1_host(param, host.data(), host.size()) == 1;
}

// Called by libcurl for each new connection's context, after its own setup.
CURLcode ConfigureTlsContext(CURL*, void* ssl_ctx, void* user) {
  auto* context = static_cast<SSL_CTX*>(ssl_ctx);
  const auto* inputs = static_cast<const TlsContextInputs*>(user);
  // libcurl installs a key-log callback when SSLKEYLOGFILE is set.
  SSL_CTX_set_keylog_callback(context, nullptr);
  SSL_CTX_set_security_level(context, kSecurityLevel);
  if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(context, kTls12Ciphers) != 1 ||
      SSL_CTX_set_ciphersuites(context, kTls13Suites) != 1) {
    return CURLE_SSL_CIPHER;
  }
  if (!RequireHost(context, inputs->host)) return CURLE_SSL_CONNECT_ERROR;
  // Replaces whatever store libcurl made: the given roots only.
  if (inputs->trust == nullptr) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set1_cert_store(context, inputs->trust);
  if (inputs->identity != nullptr && !InstallTlsIdentity(context, *inputs->identity)) {
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

// A NUL-terminated copy for libcurl, wiped when dropped.
SecretString Terminated(const SecretString& text) {
  SecretString copy(text.view());
  copy.append(std::string_view("\0", 1));
  return copy;
}

std::string_view TrimOws(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The elements of a comma-separated header list, trimmed; empty ones kept.
std::vector<std::string_view> ListElements(std::string_view value) {
  std::vector<std::string_view> elements;
  for (;;) {
    std::size_t comma = value.find(',');
    elements.push_back(TrimOws(value.substr(0, comma)));
    if (comma == std::string_view::npos) return elements;
    value.remove_prefix(comma + 1);
  }
}

// A decimal length, saturating; nullopt when `text` is not 1*DIGIT.
std::optional<std::uint64_t> DecimalLength(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

const char* CanonicalFramingName(std::string_view lower_name) {
  if (lower_name == "content-length") return "Content-Length";
  if (lower_name == "transfer-encoding") return "Transfer-Encoding";
  return nullptr;
}

}  // namespace

Status ApplyHttpsPolicy(CURL* curl, TlsContextInputs* tls, const ProxySettings& proxy,
                        const HttpsClientLimits& limits) {
  bool ok = true;
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  // Protocol and redirects.
  set(curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  // Trust: the given roots only (the store that each connection's context
  // gets), no CA file or folder of the system.
  set(curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(curl, CURLOPT_SSL_VERIFYSTATUS, 0L));
  set(curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr));
  set(curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr));
  // Everything else of TLS, on each new connection's context.
  set(curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &ConfigureTlsContext));
  set(curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, tls));
  // Time limits and keep-alive.
  set(curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count())));
  set(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.whole_request.count())));
  set(curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L));
  set(curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 60L));
  // Codings: none asked for; chunked decoded, any other refused by
  // ResponseFraming; content codings passed through undecoded.
  set(curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, nullptr));
  set(curl_easy_setopt(curl, CURLOPT_TRANSFER_ENCODING, 0L));
  set(curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L));
  set(curl_easy_setopt(curl, CURLOPT_HTTP_TRANSFER_DECODING, 1L));
  // No state read from the user's files.
  set(curl_easy_setopt(curl, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED)));
  // Proxy: the agent's own choice ("" is no proxy), credentials apart.
  set(curl_easy_setopt(curl, CURLOPT_PROXY, proxy.url.c_str()));
  set(curl_easy_setopt(curl, CURLOPT_NOPROXY, proxy.no_proxy.c_str()));
  set(curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L));
  if (proxy.user) {
    SecretString user = Terminated(*proxy.user);
    set(curl_easy_setopt(curl, CURLOPT_PROXYUSERNAME, user.view().data()));
  }
  if (proxy.password) {
    SecretString password = Terminated(*proxy.password);
    set(curl_easy_setopt(curl, CURLOPT_PROXYPASSWORD, password.view().data()));
  }
  // A proxy's reply to CONNECT is not the control plane's response.
  set(curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  if (!ok) return Err("libcurl rejected a setting");
  return Ok();
}

void ResponseFraming::Observe(std::string_view line) {
  if (line.ends_with("\r\n")) {
    line.remove_suffix(2);
  } else if (line.ends_with("\n")) {
    line.remove_suffix(1);
  }
  if (line.starts_with("HTTP/")) {
    *this = ResponseFraming();
    in_headers_ = true;
    return;
  }
  if (!in_headers_) return;  // trailers of a chunked body
  if (line.empty()) {
    in_headers_ = false;
    Finish();
    return;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    if (const char* name = CanonicalFramingName(last_name_)) {
      Refuse(std::string("ambiguous message framing: folded ") + name);
    }
    return;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string_view name = line.substr(0, colon);
  last_name_ = AsciiLower(TrimOws(name));
  if (const char* framing = CanonicalFramingName(last_name_);
      framing != nullptr && name != TrimOws(name)) {
    Refuse(std::string("ambiguous message framing: white space before the colon of ") + framing);
    return;
  }
  Header(last_name_, TrimOws(line.substr(colon + 1)));
}

void ResponseFraming::Header(std::string_view name, std::string_view value) {
  if (name == "content-length") {
    for (std::string_view element : ListElements(value)) {
      std::optional<std::uint64_t> length = DecimalLength(element);
      if (!length) return Refuse("ambiguous message framing: invalid Content-Length");
      if (length_ && *length_ != *length) {
        return Refuse("ambiguous message framing: conflicting Content-Length values");
      }
      length_ = length;
    }
  } else if (name == "transfer-encoding") {
    has_transfer_encoding_ = true;
    if (!codings_.empty() && !value.empty()) codings_ += ", ";
    codings_ += value;
  }
}

void ResponseFraming::Finish() {
  if (!has_transfer_encoding_) return;
  std::vector<std::string_view> codings;
  for (std::string_view element : ListElements(codings_)) {
    if (!element.empty()) codings.push_back(element);
  }
  if (codings.size() != 1 || AsciiLower(codings.front()) != "chunked") {
    return Refuse("unsupported transfer coding: " + QuoteOutsideText(codings_, 64));
  }
  if (length_) Refuse("ambiguous message framing: both Content-Length and Transfer-Encoding");
}

void ResponseFraming::Refuse(std::string why) {
  if (!problem_) problem_ = std::move(why);
}

}  // namespace quenlow
