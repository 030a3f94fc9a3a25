#include "main/entry.h"

#include <array>
#include <asio/io_context.hpp>
#include <sstream>

#include "base/unicode_trim.h"
#include "main/commands.h"
#include "main/input_file.h"
#include "main/usage.h"
#include "platform/env.h"

namespace quenlow {

Result<EnrollInputs> ReadEnrollInputs(const OptionMap& options, Env& env) {
  static constexpr std::array<std::string_view, 5> kAllowed = {
      "--server-url", "--token-file", "--server-job-key-file", "--state-dir", "--ca-file"};
  RETURN_IF_ERROR(CheckAllowed(options, kAllowed));

  EnrollInputs inputs;
  ASSIGN_OR_RETURN(inputs.server_url, Required(options, "--server-url"));

  ASSIGN_OR_RETURN(std::string token_path, Required(options, "--token-file"));
  {
    ASSIGN_OR_RETURN(SecretString raw, ReadInputText(env, token_path, kTokenFileLimit));
    inputs.token = SecretString(TrimUnicodeWhiteSpace(raw.view()));
    raw.Wipe();
  }

  ASSIGN_OR_RETURN(std::string key_path, Required(options, "--server-job-key-file"));
  ASSIGN_OR_RETURN(inputs.server_key_text, ReadInputText(env, key_path, kServerKeyFileLimit));

  ASSIGN_OR_RETURN(inputs.state_dir, Required(options, "--state-dir"));

  if (auto ca_path = OptionalValue(options, "--ca-file")) {
    ASSIGN_OR_RETURN(inputs.ca_text, ReadInputText(env, *ca_path, kCaFileLimit));
  }
  return inputs;
}

// The commands that come to hold a secret (the token, the keys, the state
// text) first keep it out of core dumps and away from other processes.
bool HoldsSecrets(const std::string& command) {
  return command == "enroll" || command == "run" || command == "service" || command == "status";
}

Status Dispatch(std::span<const std::string> args, CommandContext& context) {
  ASSIGN_OR_RETURN(CommandLine line, ParseCommandLine(args));
  const std::string& command = line.command;
  if (HoldsSecrets(command)) {
    RETURN_IF_ERROR_WRAP(ProtectProcessMemory(), "cannot protect process memory");
  }
  if (command == "enroll") {
    ASSIGN_OR_RETURN(EnrollInputs inputs, ReadEnrollInputs(line.options, context.env));
    return EnrollCommand(context, std::move(inputs));
  }
  if (command == "run") return RunCommand(context, line.options);
  if (command == "service") return ServiceCommand(context, line.options);
  if (command == "status") return StatusCommand(context, line.options);
  if (command == "help" || command == "--help" || command == "-h") {
    context.out << UsageText();
    return Ok();
  }
  return Err("unknown command " + command + "; run with help");
}

int RunEntry(std::span<const std::string> args, Env& env, ProtectedFiles& files, std::ostream& out,
             std::ostream& err) {
  asio::io_context runtime(1);
  // Standard output is held back until the body succeeds, so that a failing
  // command prints nothing there.
  std::ostringstream buffered;
  CommandContext context{env, files, runtime, buffered, err};
  Status status = Dispatch(args, context);
  if (!status.has_value()) {
    out.flush();
    err << "Quenlow agent: " << status.error() << '\n';
    err.flush();
    return kExitFailure;
  }
  out << buffered.str();
  out.flush();
  return kExitSuccess;
}

}  // namespace quenlow
