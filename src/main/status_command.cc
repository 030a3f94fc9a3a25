// `status`: the operator's read-only window on a state directory. It loads
// the newest valid generation without the writer lock (so it works while the
// agent runs) and prints nine facts that hold nothing secret.

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "main/commands.h"
#include "recognizer/recognizer.h"
#include "state/local_action_log.h"
#include "state/state_store.h"

namespace quenlow {
namespace {

Result<std::string> StatusDocument(const AgentState& state, const std::string& state_dir) {
  std::string local_log = ActionLogPath(state_dir);
  if (!IsValidUtf8(local_log)) {
    return Err("cannot encode status: the state directory path is not valid UTF-8");
  }
  // Object members are kept in byte order of their names, the order the
  // document is printed in.
  nlohmann::json document = {
      {"allowed_verbs", state.allowed_verbs},
      {"asset_id", state.asset_id},
      {"group_id", state.group_id ? nlohmann::json(*state.group_id) : nlohmann::json(nullptr)},
      {"known_jobs", static_cast<std::uint64_t>(state.job_ledger.size())},
      {"local_log", local_log},
      {"pending_events", static_cast<std::uint64_t>(state.pending_events.size())},
      {"recognizer_state_bytes",
       static_cast<std::uint64_t>(state.recognizer.signals.size()) * kRecognizerBytesPerTracker},
      {"server_url", state.server_url},
      {"tenant_id", state.tenant_id},
  };
  try {
    return document.dump(2) + "\n";
  } catch (const nlohmann::json::exception& e) {
    return Err(std::string("cannot encode status: ") + e.what());
  }
}

}  // namespace

Status StatusCommand(CommandContext& context, const OptionMap& options) {
  static constexpr std::string_view kAllowed[] = {"--state-dir"};
  RETURN_IF_ERROR(CheckAllowed(options, kAllowed));
  ASSIGN_OR_RETURN(std::string state_dir, Required(options, "--state-dir"));
  ASSIGN_OR_RETURN_WRAP(StateStore store, StateStore::open(context.files, state_dir, false),
                        "cannot load enrolled state");
  ASSIGN_OR_RETURN(std::string document, StatusDocument(store.state(), state_dir));
  context.out << document;
  return Ok();
}

}  // namespace quenlow
