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

}  // namespace quenlow
