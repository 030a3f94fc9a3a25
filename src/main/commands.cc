#include "main/commands.h"

#include "main/run_loop.h"
#include "main/run_options.h"
#include "platform/child_process.h"
#include "state/action_log_sink.h"

namespace quenlow {

ServiceStopFlag& ProcessServiceStopFlag() {
  static ServiceStopFlag flag;
  return flag;
}

namespace {

Status RunAgent(CommandContext& context, const RunOptions& run, ServiceManager* service) {
  LocalActionLogSink log(context.files);
  RunLoopDependencies deps{
      .env = context.env,
      .files = context.files,
      .new_system_info = [] { return NewSystemInfo(); },
      .log = log,
      .err = context.err,
      .stop_flag = ProcessServiceStopFlag(),
      .runtime = context.runtime,
      .processes = DefaultProcessLauncher(),
      .service = service,
  };
  ASSIGN_OR_RETURN(std::unique_ptr<RunLoop> loop, RunLoop::Start(run, deps));
  return loop->Run();
}

}  // namespace

Status RunCommand(CommandContext& context, const OptionMap& options) {
  ASSIGN_OR_RETURN(RunOptions run, ParseRunOptions(options));
  return RunAgent(context, run, nullptr);
}

Status ServiceCommand(CommandContext& context, const OptionMap& options) {
  ASSIGN_OR_RETURN(RunOptions run, ParseRunOptions(options));
  ASSIGN_OR_RETURN(std::unique_ptr<ServiceManager> manager, ConnectServiceManager());
  return RunAgent(context, run, manager.get());
}

}  // namespace quenlow
