#include <iostream>
#include <string>
#include <vector>

#include "main/entry.h"
#include "platform/env.h"
#include "platform/protected_files.h"
#include "transport/curl_runtime.h"

int main(int argc, char** argv) {
  quenlow::PrepareProcess();
  // Before any code can use OpenSSL: its first use would read openssl.cnf or
  // OPENSSL_CONF. A failure here shows again where OpenSSL is needed.
  (void)quenlow::EnsureOpenSslInitialised();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return quenlow::RunEntry(args, quenlow::DefaultEnv(), quenlow::DefaultProtectedFiles(), std::cout,
                           std::cerr);
}
