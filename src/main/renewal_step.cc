#include "main/renewal_step.h"

#include "transport/renewal.h"

namespace quenlow {

bool RenewalDue(const AgentState& state, const RenewalCycleValues& cycle) {
  if (!cycle.clock_advanced) return false;
  // Without a reply nothing was asked; a stored request is re-sent anyway.
  const bool asked = cycle.sync_succeeded && cycle.renewal_requested;
  return asked || state.pending_renewal.has_value();
}

std::optional<ControlPlaneClient> RunRenewalStep(const RenewalStepContext& context,
                                                 const RenewalCycleValues& cycle) {
  if (!RenewalDue(context.store.state(), cycle)) return std::nullopt;

  Result<ControlPlaneClient> renewed =
      RenewCertificate(context.store, context.client, cycle.cycle_time, context.client_limits);
  // The entries are best-effort: the outcome stands whether or not they are written.
  const UnixMillis at = context.env.WallClockUnixMillis();
  if (renewed.has_value()) {
    (void)context.log.Append(context.log_path,
                             {"transport.certificate_renewed", context.asset_id, "succeeded", at});
    return std::move(renewed).value();
  }
  ActionLogEntry failed{"transport.renewal_failed", context.asset_id, "will_retry", at};
  failed.reason = "network_or_protocol_error";
  (void)context.log.Append(context.log_path, failed);
  context.err << "Quenlow agent: certificate renewal failed; the current certificate stays in use: "
              << renewed.error() << '\n';
  context.err.flush();
  return std::nullopt;
}

}  // namespace quenlow
