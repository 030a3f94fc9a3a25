#include "main/usage.h"

namespace quenlow {

std::string_view UsageText() {
  return "Quenlow endpoint agent\n"
         "\n"
         "Enroll (token is read from a protected file, never a CLI value):\n"
         "  quenlow-agent enroll --server-url https://control.example.com \\\n"
         "           --token-file TOKEN --server-job-key-file SERVER-PUBKEY \\\n"
         "           --state-dir STATE [--ca-file PRIVATE-CA]\n"
         "\n"
         "Run:\n"
         "  quenlow-agent run --state-dir STATE [--once] [--interval-seconds N] "
         "[--osquery-path ABSOLUTE_PATH --osquery-sha256 SHA256]\n"
         "quenlow-agent service --state-dir STATE (Windows SCM only)\n"
         "\n"
         "Inspect non-secret status:\n"
         "  quenlow-agent status --state-dir STATE\n";
}

}  // namespace quenlow
