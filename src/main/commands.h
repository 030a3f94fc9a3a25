#pragma once

// The command bodies the entry dispatches to.

#include "base/result.h"
#include "main/command_context.h"
#include "main/option_map.h"

namespace quenlow {

Status EnrollCommand(CommandContext& context, EnrollInputs inputs);
Status RunCommand(CommandContext& context, const OptionMap& options);
Status ServiceCommand(CommandContext& context, const OptionMap& options);
Status StatusCommand(CommandContext& context, const OptionMap& options);

}  // namespace quenlow
