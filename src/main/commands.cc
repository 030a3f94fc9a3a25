#include "main/commands.h"

#include "main/run_options.h"

namespace quenlow {

Status RunCommand(CommandContext&, const OptionMap& options) {
  ASSIGN_OR_RETURN(RunOptions run, ParseRunOptions(options));
  (void)run;
  return Err("run is not available in this build");
}

Status ServiceCommand(CommandContext&, const OptionMap& options) {
  ASSIGN_OR_RETURN(RunOptions run, ParseRunOptions(options));
  (void)run;
  return Err("service is not available in this build");
}

Status StatusCommand(CommandContext&, const OptionMap& options) {
  static constexpr std::string_view kAllowed[] = {"--state-dir"};
  RETURN_IF_ERROR(CheckAllowed(options, kAllowed));
  ASSIGN_OR_RETURN(std::string state_dir, Required(options, "--state-dir"));
  (void)state_dir;
  return Err("status is not available in this build");
}

}  // namespace quenlow
