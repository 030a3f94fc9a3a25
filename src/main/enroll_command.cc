#include <memory>

#include "main/commands.h"
#include "platform/protected_files.h"
#include "platform/system_info.h"
#include "state/action_log_sink.h"
#include "transport/enrollment.h"

namespace quenlow {

Status EnrollCommand(CommandContext& context, EnrollInputs inputs) {
  LocalActionLogSink log(context.files);
  EnrollmentDependencies deps{context.env, context.files, [] { return NewSystemInfo(); }, log};
  EnrollmentInputs enrollment{std::move(inputs.server_url), std::move(inputs.token),
                              std::move(inputs.server_key_text), std::move(inputs.state_dir),
                              std::move(inputs.ca_text)};
  ASSIGN_OR_RETURN(EnrollmentOutcome outcome, Enroll(std::move(enrollment), deps));
  context.out << "Enrolled asset " << outcome.asset_id << ". Local log: " << outcome.log_path
              << "\n";
  return Ok();
}

}  // namespace quenlow
