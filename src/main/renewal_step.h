#pragma once

// The renewal step of the cycle, after the job step: renews the mutual-TLS
// identity when the control plane asked for it in this cycle's sync reply,
// or when a renewal request from an earlier attempt is still stored. It
// runs only in a cycle whose time was made durable. Every failure is
// reported and survived; the current identity then stays in use.

#include <optional>
#include <ostream>
#include <string>

#include "base/unix_millis.h"
#include "platform/env.h"
#include "state/action_log_sink.h"
#include "state/state_store.h"
#include "transport/control_plane_client.h"
#include "transport/https_client.h"

namespace quenlow {

// What the step borrows from the run loop.
struct RenewalStepContext {
  StateStore& store;
  ControlPlaneClient& client;  // the identity in use, which sends the request
  HttpsClientLimits client_limits;
  ActionLogSink& log;
  const std::string& log_path;
  const std::string& asset_id;  // written into the log entries
  Env& env;                     // the wall clock of the log entries
  std::ostream& err;
};

// What the earlier steps of this cycle found out.
struct RenewalCycleValues {
  UnixMillis cycle_time = 0;       // a renewed certificate must be valid then
  bool clock_advanced = false;     // the cycle time was made durable (or needed no write)
  bool sync_succeeded = false;     // a valid sync reply arrived
  bool renewal_requested = false;  // that reply's renew_certificate
};

// Whether the step has work in this cycle.
bool RenewalDue(const AgentState& state, const RenewalCycleValues& cycle);

// Runs the step when it is due. Success logs "transport.certificate_renewed"
// and returns the client of the installed identity, which the caller puts in
// place of its own. A failure logs "transport.renewal_failed", writes
// "Quenlow agent: certificate renewal failed; the current certificate stays
// in use: " + the error on `err` and returns nothing; so does a cycle in
// which the step is not due (silently).
std::optional<ControlPlaneClient> RunRenewalStep(const RenewalStepContext& context,
                                                 const RenewalCycleValues& cycle);

}  // namespace quenlow
