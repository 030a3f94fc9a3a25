// A program the process-protection tests start: it protects itself as every
// command of the agent does, then
//   policies   prints the mitigation policies in force, as
//              "dynamic_code=N extension_points=N image_load=N aslr=N\n"
//              (each policy's flags; "-" when they cannot be read)
//   crash      raises an exception nobody handles (code 0xE0514C57)
// or, without protecting itself, loads windows_planted_library.dll, which
// lies beside it, and prints "loaded" or "refused":
//   library    after the process set-up the agent's main starts with
//   library-unprepared   without it (the library is found beside the program)

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/env.h"

namespace {

template <typename Policy>
std::string Flags(PROCESS_MITIGATION_POLICY kind) {
  Policy policy = {};
  if (!::GetProcessMitigationPolicy(::GetCurrentProcess(), kind, &policy, sizeof(policy))) {
    return "-";
  }
  return std::to_string(policy.Flags);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  if (std::strncmp(argv[1], "library", 7) == 0) {
    if (std::strcmp(argv[1], "library") == 0) quenlow::PrepareProcess();
    HMODULE library = ::LoadLibraryW(L"windows_planted_library.dll");
    std::fputs(library != nullptr ? "loaded" : "refused", stdout);
    return 0;
  }
  if (!quenlow::ProtectProcessMemory().has_value()) return 3;
  if (std::strcmp(argv[1], "policies") == 0) {
    const std::string line =
        "dynamic_code=" + Flags<PROCESS_MITIGATION_DYNAMIC_CODE_POLICY>(ProcessDynamicCodePolicy) +
        " extension_points=" +
        Flags<PROCESS_MITIGATION_EXTENSION_POINT_DISABLE_POLICY>(
            ProcessExtensionPointDisablePolicy) +
        " image_load=" + Flags<PROCESS_MITIGATION_IMAGE_LOAD_POLICY>(ProcessImageLoadPolicy) +
        " aslr=" + Flags<PROCESS_MITIGATION_ASLR_POLICY>(ProcessASLRPolicy) + "\n";
    std::fputs(line.c_str(), stdout);
    return 0;
  }
  if (std::strcmp(argv[1], "crash") == 0) {
    ::RaiseException(0xE0514C57, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  }
  return 2;
}
