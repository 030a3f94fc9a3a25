// The renewal reply on arbitrary bytes, as the renewal step reads it:
// strict JSON, the record, and the checks against a state whose stored
// request holds a fixed key, with a fixed private CA (a seed whose chain
// matches that key reaches the end). Besides not crashing: an accepted reply
// is bound to this asset under protocol version 1, and a refused one says
// why in one of the known texts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "state/agent_state.h"
#include "support/fixture_identity.h"
#include "transport/renewal.h"
#include "transport/renewal_messages.h"
#include "trust/strict_json.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

const quenlow::AgentState& StateAwaitingRenewal() {
  static const quenlow::AgentState state = [] {
    quenlow::AgentState made;
    made.asset_id = "asset-1";
    made.tenant_id = "tenant-1";
    made.custom_ca_pem = std::string(quenlow::fuzzing::kFixtureCertificatePem);
    quenlow::PendingRenewal pending;
    pending.request.body.asset_id = made.asset_id;
    pending.client_private_key_pem = quenlow::SecretString(quenlow::fuzzing::kFixtureKeyPem);
    made.pending_renewal = std::move(pending);
    return made;
  }();
  return state;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = quenlow::ParseStrictJson(text);
  if (!document.has_value()) return 0;
  auto reply = quenlow::ReadRenewalResponse(std::move(*document));
  if (!reply.has_value()) {
    Require(!reply.error().empty());
    return 0;
  }
  const quenlow::AgentState& state = StateAwaitingRenewal();
  auto checked = quenlow::CheckRenewalReply(*reply, state);
  if (!checked.has_value()) {
    Require(checked.error() == "control plane returned a misbound renewal" ||
            checked.error().starts_with("renewed mTLS identity is unusable: "));
    return 0;
  }
  Require(reply->protocol_version == 1 && reply->asset_id == state.asset_id);
  return 0;
}
