/*
 * Assembles what is needed to launch the antivirus script host: the program's full path and a
 * fixed command line.
 */
#include "security/defender_script.h"

namespace quenlow {

std::string PowerShellPath(std::string_view system_directory) {
  std::string path(system_directory);
  if (!path.ends_with('\\')) path.push_back('\\');
  path.append(kPowerShellRelativePath);
  return path;
}

ChildCommand PowerShellCommand() {
  ChildCommand command;
  // The host reads everything after -Command as script, so the other switches must stand before
  // it.
  command.arguments = {"-NoLogo", "-NoProfile", "-NonInteractive", "-Command",
                       std::string(kDefenderScript)};
  command.environment.removed_names = {"PSModulePath", "PSExecutionPolicyPreference"};
  return command;
}

}  // namespace quenlow
