#pragma once

// The sync exchange: one signed request that carries the heartbeat and a
// batch of durable events, one reply with acknowledgements, signed jobs and
// a renewal request. It holds no state and changes nothing on disk; applying
// the acknowledgements, running the jobs and renewing are the caller's.

#include "base/result.h"
#include "transport/control_plane_client.h"
#include "transport/sync_messages.h"

namespace quenlow {

// Checks the body's numbers (CheckSyncBodyValues), signs its canonical form
// under "QLW-AGENT-SYNC" with the client's agent key (the canonical
// signed-body pipeline's texts), POSTs the envelope to the sync endpoint over
// mutual TLS (HttpsClient::PostJson's texts) and reads the reply
// (ParseSyncResponse's texts). Any failure leaves every event where it was.
Result<SyncResponse> ExchangeSync(ControlPlaneClient& client, const SyncBody& body);

}  // namespace quenlow
