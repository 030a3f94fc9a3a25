/*
 * Copies what follows argv[0] into strings; an argc of 0 or 1 gives an empty list.
 */
#include "platform/command_line.h"

namespace quenlow {

Result<std::vector<std::string>> CommandLineArguments(int argc, char** argv) {
  if (argc <= 1) return std::vector<std::string>();
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace quenlow
