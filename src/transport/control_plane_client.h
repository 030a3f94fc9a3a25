#pragma once

// The agent's one network peer interface, built from an enrolled state:
// the validated endpoints, the mutual-TLS HTTPS client and the agent's
// signing key. Replaced, never changed: after a certificate renewal the
// caller builds a new one.

#include <memory>

#include "base/result.h"
#include "state/agent_state.h"
#include "transport/https_client.h"
#include "transport/url.h"
#include "trust/keys.h"

namespace quenlow {

class ControlPlaneClient {
 public:
  // build-from-state: validates server_url (its texts), joins the endpoint
  // paths ("cannot construct sync endpoint: ", "cannot construct enrollment
  // confirmation endpoint: ", "cannot construct renewal endpoint: "), builds
  // the HTTPS client with custom_ca_pem and the identity made of the trimmed
  // certificate chain, a line feed and the trimmed private key (the
  // HttpsClient texts), and decodes agent_signing_key_hex (its hexadecimal
  // texts).
  static Result<ControlPlaneClient> FromState(const AgentState& state,
                                              HttpsClientLimits limits = {});

  const Url& sync_endpoint() const { return sync_; }
  const Url& confirmation_endpoint() const { return confirmation_; }
  const Url& renewal_endpoint() const { return renewal_; }
  HttpsClient& https() { return *https_; }
  const AgentSigningKey& signing_key() const { return signing_key_; }

 private:
  ControlPlaneClient(Url sync, Url confirmation, Url renewal, std::unique_ptr<HttpsClient> https,
                     AgentSigningKey signing_key)
      : sync_(std::move(sync)),
        confirmation_(std::move(confirmation)),
        renewal_(std::move(renewal)),
        https_(std::move(https)),
        signing_key_(std::move(signing_key)) {}

  Url sync_;
  Url confirmation_;
  Url renewal_;
  std::unique_ptr<HttpsClient> https_;
  AgentSigningKey signing_key_;
};

// The identity PEM of an HTTPS client: trimmed chain, line feed, trimmed key.
SecretString IdentityPem(std::string_view certificate_chain_pem, std::string_view private_key_pem);

}  // namespace quenlow
