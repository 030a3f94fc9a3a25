/*
 * Sends JSON POSTs through one long-lived libcurl handle and turns each outcome into a response
 * body or a one-line error. Build collects the identity, trust store, proxy and headers in an Impl
 * and hands libcurl pointers into it, so that object must stay in place while the handle exists.
 * PostJson resets the per-request state and runs the transfer; the callbacks record in that state
 * why they stopped it. PostJson reads those records before libcurl's own code, which reports such
 * a stop only in general terms. The state is shared without a lock, so requests on one client must
 * not overlap.
 */
#include "transport/https_client.h"

#include <curl/curl.h>

#include "base/outside_text.h"
#include "transport/built_in_roots.h"
#include "transport/curl_runtime.h"
#include "transport/https_policy.h"
#include "transport/proxy_settings.h"
#include "transport/reason_phrase.h"
#include "transport/tls_identity.h"

namespace quenlow {
namespace {

// libcurl's texts fill at most CURL_ERROR_SIZE bytes; escaping may grow them.
constexpr std::size_t kClientErrorBound = 512;

// libcurl's port for a proxy URL that names none.
constexpr std::string_view kDefaultProxyPort = "1080";

struct HostPort {
  std::string host;
  std::string port;
  // Compares exact text, including letter case; a mismatch only costs the error message its
  // mention of the peer.
  bool operator==(const HostPort&) const = default;
};

// The host and port of a proxy URL ("scheme://host[:port][/...]").
HostPort ProxyHostPort(std::string_view url) {
  if (std::size_t separator = url.find("://"); separator != std::string_view::npos) {
    url.remove_prefix(separator + 3);
  }
  url = url.substr(0, url.find('/'));
  HostPort peer{std::string(url), std::string(kDefaultProxyPort)};
  std::size_t colon = url.rfind(':');
  // A ']' after the last colon means that the colon belongs to an IPv6 address, not to a port.
  // "[::1]:3128" splits into "[::1]" and "3128", while "[::1]" stays whole and keeps port 1080.
  if (colon != std::string_view::npos && url.find(']', colon) == std::string_view::npos) {
    peer.host = std::string(url.substr(0, colon));
    peer.port = std::string(url.substr(colon + 1));
  }
  // ConnectionPeer strips the endpoint's brackets too, so both sides compare bare addresses.
  if (peer.host.size() > 2 && peer.host.front() == '[' && peer.host.back() == ']') {
    peer.host = peer.host.substr(1, peer.host.size() - 2);
  }
  return peer;
}

// Which peer a failed connection was meant for, from libcurl's "Failed to
// connect to HOST port PORT ..." text: "the proxy", "the control plane",
// or "" when the text does not say.
std::string_view ConnectionPeer(std::string_view description, const Url& endpoint,
                                std::string_view proxy_url) {
  constexpr std::string_view kLead = "Failed to connect to ";
  if (!description.starts_with(kLead)) return "";
  description.remove_prefix(kLead.size());
  std::size_t port_word = description.find(" port ");
  if (port_word == std::string_view::npos) return "";
  // Skips the six characters of " port " and stops at the next space: "example.com port 443 after
  // 5 ms" gives host "example.com" and port "443".
  std::string_view port = description.substr(port_word + 6);
  port = port.substr(0, port.find(' '));
  const HostPort tried{std::string(description.substr(0, port_word)), std::string(port)};
  std::string endpoint_host = endpoint.host.value_or("");
  if (endpoint_host.size() > 2 && endpoint_host.front() == '[') {
    endpoint_host = endpoint_host.substr(1, endpoint_host.size() - 2);
  }
  const HostPort control_plane{endpoint_host,
                               endpoint.port ? std::to_string(*endpoint.port) : std::string("443")};
  const bool to_proxy = !proxy_url.empty() && tried == ProxyHostPort(proxy_url);
  const bool to_control_plane = tried == control_plane;
  // Equal flags mean that neither peer matched, or that both did because proxy and control plane
  // share a host and port. Either way the text cannot tell them apart.
  if (to_proxy == to_control_plane) return "";
  return to_proxy ? "the proxy" : "the control plane";
}

}  // namespace

struct HttpsClient::Impl {
  // The handle goes first because libcurl keeps using the header list without copying it. The
  // members are destroyed after this body, so the trust store, identity and error buffer also
  // outlive the handle. Null pointers are fine here, which lets Build return early with a
  // half-filled Impl.
  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
  }

  CURL* curl = nullptr;
  curl_slist* headers = nullptr;
  X509StorePtr trust;
  std::optional<TlsIdentity> identity;
  // Borrows from `trust` and `identity` above; libcurl's TLS hook receives its address.
  TlsContextInputs tls;
  std::string proxy_url;  // without credentials; empty: none
  std::function<bool()> abandon;
  char error_buffer[CURL_ERROR_SIZE] = {};

  // State of the request in progress.
  std::string body;
  ResponseFraming framing;
  bool final_headers_seen = false;
  // Zero means that no status was refused.
  long refused_status = 0;
  std::optional<std::string> framing_problem;
  bool too_large = false;
  bool abandoned = false;

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user);
};

// Called about once a second, and more often while data flows; a non-zero
// answer ends the transfer.
int HttpsClient::Impl::OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* self = static_cast<Impl*>(user);
  // Once true, the answer sticks and `abandon` is not asked again during this request.
  if (!self->abandoned && self->abandon()) self->abandoned = true;
  return self->abandoned ? 1 : 0;
}

// Called once per header line; the empty line ends a response's headers.
// Status, framing and declared length are decided there, before any body
// byte.
std::size_t HttpsClient::Impl::OnHeader(char* data, std::size_t size, std::size_t count,
                                        void* user) {
  auto* self = static_cast<Impl*>(user);
  std::size_t length = size * count;
  std::string_view line(data, length);
  if (self->final_headers_seen) return length;  // trailers
  self->framing.Observe(line);
  if (line != "\r\n" && line != "\n") return length;
  long status = 0;
  // Only the empty line gets this far, when the status line and all headers of this response have
  // been observed.
  curl_easy_getinfo(self->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return length;  // an interim response; the final one follows
  self->final_headers_seen = true;
  // Status comes before framing, so a 404 with ambiguous framing is still reported as HTTP 404.
  // Returning 0 differs from the line's length, which libcurl takes as an order to stop.
  if (status > 299) {
    self->refused_status = status;
    return 0;  // aborts the transfer: the body is not read
  }
  if (self->framing.problem()) {
    self->framing_problem = self->framing.problem();
    return 0;
  }
  curl_off_t declared = -1;
  curl_easy_getinfo(self->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
  // libcurl leaves -1 when no length is declared, which passes. The framing's own value saturates,
  // so a number too large for curl_off_t is still caught. 1048576 is accepted, 1048577 refused.
  if (declared > static_cast<curl_off_t>(kResponseSizeLimit) ||
      self->framing.declared_length().value_or(0) > kResponseSizeLimit) {
    self->too_large = true;
    return 0;
  }
  return length;
}

// Counts streamed bytes: a chunked or close-delimited body declares nothing.
std::size_t HttpsClient::Impl::OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* self = static_cast<Impl*>(user);
  std::size_t length = size * count;
  // Subtracting cannot wrap, since the body never grows past the limit. With 1048000 bytes held,
  // 576 remain: a piece of 576 is appended, one of 577 stops the transfer.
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
  // OpenSSL starts here, before the PEM texts are parsed.
  bool started = EnsureCurlInitialised();
  auto impl = std::make_unique<Impl>();
  if (identity_pem) {
    auto identity = ParseTlsIdentity(identity_pem->view());
    // Wiped before the result is looked at, so the failure return below leaves no PEM text behind
    // either.
    identity_pem->Wipe();
    if (!identity.has_value()) return Wrap("mTLS identity is invalid", identity.error_value());
    impl->identity = std::move(identity).value();
    // Taken after the move, so it points at the identity's final place inside Impl.
    impl->tls.identity = &*impl->identity;
  }
  auto roots = ParseCaCertificates(private_ca_pem.value_or(BuiltInRootCertificatesPem()));
  if (!roots.has_value()) return Wrap("cannot construct HTTPS client", roots.error_value());
  impl->trust = MakeTrustStore(*roots);
  if (!impl->trust) return Err("cannot construct HTTPS client: out of memory");
  impl->tls.trust = impl->trust.get();
  ASSIGN_OR_RETURN_WRAP(ProxySettings proxy, ProxyFromEnvironment(),
                        "cannot construct HTTPS client");
  impl->proxy_url = proxy.url;
  impl->abandon = limits.abandon;

  // Checked only now, so a bad identity, CA text or proxy setting is reported ahead of a failed
  // start.
  if (!started) return Err("cannot construct HTTPS client: libcurl failed to start");
  impl->curl = curl_easy_init();
  if (impl->curl == nullptr) return Err("cannot construct HTTPS client: libcurl failed to start");
  for (const char* header : {"Accept: */*", "Content-Type: application/json", "Expect:"}) {
    // A failed append returns null and leaves the old list intact; keeping the result apart lets
    // the destructor still free that list. "Expect:" without a value removes the header libcurl
    // might add.
    curl_slist* extended = curl_slist_append(impl->headers, header);
    if (extended == nullptr) return Err("cannot construct HTTPS client: out of memory");
    impl->headers = extended;
  }

  CURL* curl = impl->curl;
  RETURN_IF_ERROR_WRAP(ApplyHttpsPolicy(curl, &impl->tls, proxy, limits),
                       "cannot construct HTTPS client");
  bool ok = true;
  // Remembers any failure while the remaining options are still set; one check follows at the end.
  auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
  set(curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, impl->error_buffer));
  set(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(kUserAgent).c_str()));
  set(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, impl->headers));
  set(curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Impl::OnHeader));
  set(curl_easy_setopt(curl, CURLOPT_HEADERDATA, impl.get()));
  set(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::OnBody));
  set(curl_easy_setopt(curl, CURLOPT_WRITEDATA, impl.get()));
  // OnProgress calls `abandon` without testing it, so it is installed only when there is one.
  // libcurl calls it only with NOPROGRESS off.
  if (impl->abandon) {
    set(curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Impl::OnProgress));
    set(curl_easy_setopt(curl, CURLOPT_XFERINFODATA, impl.get()));
    set(curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L));
  }
  if (!ok) return Err("cannot construct HTTPS client: libcurl rejected a setting");
  // Moving the pointer leaves Impl at the address libcurl already holds.
  return std::unique_ptr<HttpsClient>(new HttpsClient(std::move(impl)));
}

Result<std::string> HttpsClient::PostJson(const Url& endpoint, std::string_view json_body) {
  Impl& s = *impl_;
  s.body.clear();
  s.framing = ResponseFraming();
  s.final_headers_seen = false;
  s.refused_status = 0;
  s.framing_problem.reset();
  s.too_large = false;
  s.abandoned = false;
  // Emptied so that text from an earlier request cannot be taken for this one's.
  s.error_buffer[0] = '\0';
  if (s.abandon && s.abandon()) return Err(std::string(kAbandonedMessage));
  // Must precede the transfer: the TLS hook reads it to decide which host the certificate has to
  // name.
  s.tls.host = endpoint.host.value_or("");

  std::string url = endpoint.Href();
  curl_easy_setopt(s.curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(s.curl, CURLOPT_POST, 1L);
  // libcurl keeps this pointer without copying, so `json_body` must stay alive during the
  // transfer. The explicit size is needed because a string_view need not end in NUL.
  curl_easy_setopt(s.curl, CURLOPT_POSTFIELDS, json_body.data());
  curl_easy_setopt(s.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body.size()));
  CURLcode code = curl_easy_perform(s.curl);
  // Drops the pointer to the caller's text before that text can go away.
  curl_easy_setopt(s.curl, CURLOPT_POSTFIELDS, nullptr);

  if (s.abandoned) return Err(std::string(kAbandonedMessage));
  if (s.refused_status != 0) {
    return Err("control plane returned HTTP " + std::to_string(s.refused_status) + " " +
               std::string(StandardReasonPhrase(s.refused_status)));
  }
  if (s.framing_problem) return Err("cannot read control-plane response: " + *s.framing_problem);
  if (s.too_large) return Err("control-plane response exceeds the size limit");
  if (code != CURLE_OK) {
    // libcurl's text can quote a proxy URL or a certificate's names.
    std::string description = QuoteOutsideText(
        s.error_buffer[0] != '\0' ? s.error_buffer : curl_easy_strerror(code), kClientErrorBound);
    // After the final headers a failure belongs to reading the body, except a timeout, which
    // counts as a failed request at whatever stage it strikes.
    if (s.final_headers_seen && code != CURLE_OPERATION_TIMEDOUT) {
      return Err("cannot read control-plane response: " + description);
    }
    if (std::string_view peer = ConnectionPeer(description, endpoint, s.proxy_url); !peer.empty()) {
      return Err("outbound HTTPS request failed: connecting to " + std::string(peer) + ": " +
                 description);
    }
    return Err("outbound HTTPS request failed: " + description);
  }
  if (!s.final_headers_seen) return Err("outbound HTTPS request failed: no response");
  // Leaves `body` in a moved-from state; the clear at the start of the next request makes it
  // usable again.
  return std::move(s.body);
}

}  // namespace quenlow
