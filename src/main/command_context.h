#pragma once

// What every command body is given: the platform, the runtime, standard
// output (held back until the body succeeds) and standard error (for the
// warnings of a running loop; a body's failure is printed by the entry).

#include <optional>
#include <ostream>
#include <string>

#include "base/secret.h"

namespace asio {
class io_context;
}

namespace quenlow {

class Env;
class ProtectedFiles;

struct CommandContext {
  Env& env;
  ProtectedFiles& files;  // the state directory and the files in it
  asio::io_context& runtime;
  std::ostream& out;
  std::ostream& err;
};

// The checked inputs of `enroll`, in the order they were read.
struct EnrollInputs {
  std::string server_url;
  SecretString token;  // trimmed of Unicode White_Space
  SecretString server_key_text;
  std::string state_dir;
  std::optional<SecretString> ca_text;
};

}  // namespace quenlow
