#include <iostream>
#include <string>
#include <vector>

#include "main/entry.h"
#include "platform/command_line.h"
#include "platform/env.h"
#include "platform/protected_files.h"
#include "transport/curl_runtime.h"

int main(int argc, char** argv) {
  quenlow::PrepareProcess();
  // Before any code can use OpenSSL: its first use would read openssl.cnf or
  // OPENSSL_CONF. A failure here shows again where OpenSSL is needed.
  (void)quenlow::EnsureOpenSslInitialised();
  quenlow::Result<std::vector<std::string>> args = quenlow::CommandLineArguments(argc, argv);
  if (!args.has_value()) {
    std::cerr << "Quenlow agent: " << args.error() << "\n";
    return quenlow::kExitFailure;
  }
  return quenlow::RunEntry(*args, quenlow::DefaultEnv(), quenlow::DefaultProtectedFiles(),
                           std::cout, std::cerr);
}
