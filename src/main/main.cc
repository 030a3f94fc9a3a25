#include <iostream>
#include <string>
#include <vector>

#include "main/entry.h"
#include "main/service_host.h"
#include "main/service_stop_flag.h"
#include "platform/child_process.h"
#include "platform/command_line.h"
#include "platform/env.h"
#include "platform/protected_files.h"
#include "platform/service_control.h"
#include "transport/curl_runtime.h"

int main(int argc, char** argv) {
  // First of all: on Windows it limits where libraries are loaded from
  // before anything could load one, and it sets up the standard streams.
  quenlow::PrepareProcess();
  // Before OpenSSL or libcurl allocate anything: the blocks they free are
  // wiped first, so no token or key stays behind in freed memory.
  if (!quenlow::WipeLibraryMemoryOnFree()) {
    std::cerr << "Quenlow agent: cannot make the TLS libraries wipe the memory they free\n";
    return quenlow::kExitFailure;
  }
  // Every child of the agent comes from its launcher, so descendants that
  // a child orphaned can be told apart and ended. Without it Kill still
  // reaches the whole tree of a running child.
  (void)quenlow::AdoptOrphanedDescendants();
  // Before any code can use OpenSSL: its first use would read openssl.cnf or
  // OPENSSL_CONF. A failure here shows again where OpenSSL is needed.
  (void)quenlow::EnsureOpenSslInitialised();
  quenlow::Result<std::vector<std::string>> args = quenlow::CommandLineArguments(argc, argv);
  if (!args.has_value()) {
    std::cerr << "Quenlow agent: " << args.error() << "\n";
    return quenlow::kExitFailure;
  }
  // Where services run under a dispatcher, `service` hands it the main
  // thread before any option is parsed; the service main function
  // dispatches this same command line again.
  if (!args->empty() && (*args)[0] == "service") {
    if (quenlow::ServiceControlManager* manager = quenlow::SystemServiceControlManager()) {
      static quenlow::ServiceHost host(*manager, quenlow::ProcessServiceStopFlag());
      return quenlow::RunServiceHost(host, *args, quenlow::DefaultEnv(),
                                     quenlow::DefaultProtectedFiles(), std::cerr);
    }
  }
  return quenlow::RunEntry(*args, quenlow::DefaultEnv(), quenlow::DefaultProtectedFiles(),
                           std::cout, std::cerr);
}
