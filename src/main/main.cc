#include <iostream>
#include <string>
#include <vector>

#include "main/entry.h"
#include "platform/env.h"
#include "platform/protected_files.h"

int main(int argc, char** argv) {
  quenlow::PrepareProcess();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return quenlow::RunEntry(args, quenlow::DefaultEnv(), quenlow::DefaultProtectedFiles(), std::cout,
                           std::cerr);
}
