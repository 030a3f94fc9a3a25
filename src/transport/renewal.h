#pragma once

// Certificate renewal: the agent replaces its mutual-TLS identity when the
// control plane asks. A signed request with a fresh key is made durable
// first; it is then sent, unchanged, until an answer bound to this asset
// brings a certificate that works with the stored key, and only then are
// the new key and chain installed. Until that moment the current identity
// stays in use, and a request that was never answered survives restarts.

#include <chrono>
#include <string_view>

#include "base/result.h"
#include "base/unix_millis.h"
#include "state/state_store.h"
#include "transport/control_plane_client.h"
#include "transport/https_client.h"
#include "transport/renewal_messages.h"

namespace quenlow {

// How far the agent's clock and the issuer's may disagree about a renewed
// certificate's validity period.
inline constexpr std::chrono::minutes kRenewalClockSkew{5};

// Makes and stores a renewal request when the state holds none: the agent
// signing key decoded from the state (its decoder's texts), a new P-256 key
// ("cannot generate mTLS key: "), a certificate request for the asset
// identifier ("cannot generate mTLS CSR: ", "cannot encode mTLS CSR: "), a
// random request_id and the body signed under "QLW-AGENT-RENEW" (the
// canonical pipeline's texts), all stored in one transaction ("cannot store
// the renewal request: " + the store's error). A stored request is kept as
// it is: no new key is made.
Status PrepareRenewalRequest(StateStore& store);

// The checks of a renewal reply against the state's stored request: protocol
// version 1 and this asset ("control plane returned a misbound renewal"),
// then a chain that makes a usable identity with the stored key and the
// state's CA ("renewed mTLS identity is unusable: "). "renewal request
// missing" when the state holds no request.
Status CheckRenewalReply(const RenewalResponse& reply, const AgentState& state,
                         HttpsClientLimits limits = {});

// The leaf of a renewed chain must be valid at `at`, the cycle time, give or
// take kRenewalClockSkew: installing it would wipe the key of an identity
// that works for one that no control plane accepts. "renewed mTLS identity
// is unusable: " + "certificate is not yet valid", "certificate has
// expired" (or why the leaf cannot be read). A new issuer or subject is
// fine: CAs rotate and control planes rewrite subjects.
Status CheckRenewedCertificateValidity(std::string_view chain_pem, UnixMillis at);

// One renewal attempt in the cycle of time `cycle_time`:
// PrepareRenewalRequest, then the stored request is sent with `current`
// ("renewal request missing", "renewal request names another asset", the
// post-json texts); the reply must pass CheckRenewalReply and
// CheckRenewedCertificateValidity; one transaction then installs key and
// chain and drops the request ("cannot install the renewed certificate: ").
// Returns the client of the installed identity (its construction errors
// unchanged; the state already holds the new identity then).
Result<ControlPlaneClient> RenewCertificate(StateStore& store, ControlPlaneClient& current,
                                            UnixMillis cycle_time, HttpsClientLimits limits = {});

}  // namespace quenlow
