#pragma once

// The agent's durable memory: identity, trust material, the outbound queue,
// the replay ledger, the learned baseline, a renewal in flight, and the
// counters that keep time and event numbering monotonic. A plain value with
// deep copy; the secret members wipe their memory whenever a copy is
// dropped.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/secret.h"
#include "base/unix_millis.h"
#include "recognizer/recognizer.h"
#include "state/state_records.h"

namespace quenlow {

inline constexpr std::uint16_t kStateProtocolVersion = 1;

struct AgentState {
  std::uint64_t generation = 0;
  std::uint16_t protocol_version = kStateProtocolVersion;
  std::string server_url;
  std::optional<std::string> custom_ca_pem;
  std::string asset_id;
  std::string tenant_id;
  std::optional<std::string> group_id;
  std::set<std::string> allowed_verbs;  // ascending byte order
  std::string server_job_key_hex;
  SecretString agent_signing_key_hex;  // secret
  std::string client_certificate_chain_pem;
  SecretString client_private_key_pem;  // secret
  UnixMillis max_seen_unix_ms = 0;
  std::uint64_t next_event_sequence = 0;
  std::vector<OutboundEvent> pending_events;         // oldest first
  std::map<std::string, JobLedgerEntry> job_ledger;  // by job ID, ascending byte order
  Recognizer recognizer;
  std::optional<PendingRenewal> pending_renewal;  // holds a secret

  friend bool operator==(const AgentState&, const AgentState&) = default;
};

}  // namespace quenlow
