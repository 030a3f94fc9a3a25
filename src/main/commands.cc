#include "main/commands.h"

#include "main/run_loop.h"
#include "main/run_options.h"
#include "osquery/osquery_runner.h"
#include "platform/child_process.h"
#include "state/action_log_sink.h"

namespace quenlow {

ServiceStopFlag& ProcessServiceStopFlag() {
  static ServiceStopFlag flag;
  return flag;
}

namespace {

// The cycle's view of the approved osquery engine.
class OsqueryMonitoring final : public MonitoringSource {
 public:
  explicit OsqueryMonitoring(OsqueryRunner runner) : runner_(std::move(runner)) {}
  Result<nlohmann::json> monitoring_snapshot() override { return runner_.monitoring_snapshot(); }

 private:
  OsqueryRunner runner_;
};

Result<std::unique_ptr<MonitoringSource>> OpenOsquery(const std::string& path,
                                                      const std::string& sha256_text) {
  ASSIGN_OR_RETURN(OsqueryRunner runner,
                   OsqueryRunner::Create(path, sha256_text, DefaultProcessLauncher()));
  return std::unique_ptr<MonitoringSource>(new OsqueryMonitoring(std::move(runner)));
}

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
      .open_osquery = OpenOsquery,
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
