// What Windows offers to keep the agent's secrets (its private keys, the
// enrollment token) in this process: no crash dump of its memory, and the
// process mitigation policies that close the usual ways foreign code gets in.
//
// Windows writes no core files by itself, and another user's process cannot
// open this one (the default process DACL grants only the owner, SYSTEM and
// the logon session). What remains is Windows Error Reporting, which on a
// crash may write a dump of the whole process (LocalDumps, or a report
// queued for upload), and code loaded into the process.

#include <windows.h>

#include "platform/env.h"

// From kernel32; mingw-w64's werapi.h does not compile on its own.
extern "C" HRESULT WINAPI WerSetFlags(DWORD flags);

namespace quenlow {
namespace {

// WER_FAULT_REPORTING_FLAG_NOHEAP, as documented for WerSetFlags.
constexpr DWORD kWerNoHeap = 0x1;

// The last handler of an exception nobody handled: the process ends at once
// with the exception's code, as a crash ends it, before Windows Error
// Reporting could dump it. A service's recovery actions still fire.
LONG WINAPI EndWithoutReport(EXCEPTION_POINTERS* exception) {
  const DWORD code = exception != nullptr && exception->ExceptionRecord != nullptr
                         ? exception->ExceptionRecord->ExceptionCode
                         : static_cast<DWORD>(EXCEPTION_NONCONTINUABLE_EXCEPTION);
  ::TerminateProcess(::GetCurrentProcess(), code);
  return EXCEPTION_EXECUTE_HANDLER;
}

template <typename Policy>
void Apply(PROCESS_MITIGATION_POLICY kind, Policy policy) {
  // Windows 10 builds differ in the policies they know: one they lack is
  // left out rather than keeping the agent from running.
  (void)::SetProcessMitigationPolicy(kind, &policy, sizeof(policy));
}

}  // namespace

Status ProtectProcessMemory() {
  ::SetUnhandledExceptionFilter(&EndWithoutReport);
  ::SetErrorMode(::GetErrorMode() | SEM_NOGPFAULTERRORBOX);
  // Fail-fast exits (a corrupted heap, a failed stack check) go to Windows
  // Error Reporting without any exception filter: their report holds no heap,
  // where the secrets live.
  if (HRESULT result = ::WerSetFlags(kWerNoHeap); FAILED(result)) {
    return Err(OsErrorText(static_cast<int>(HRESULT_CODE(result))));
  }

  // No code made at run time: the agent has none, so no injected payload can
  // make its memory executable.
  PROCESS_MITIGATION_DYNAMIC_CODE_POLICY dynamic_code = {};
  dynamic_code.ProhibitDynamicCode = 1;
  Apply(ProcessDynamicCodePolicy, dynamic_code);
  // No AppInit DLLs, legacy Winsock layered providers, global window hooks or
  // input method editors loaded into the process.
  PROCESS_MITIGATION_EXTENSION_POINT_DISABLE_POLICY extension_points = {};
  extension_points.DisableExtensionPoints = 1;
  Apply(ProcessExtensionPointDisablePolicy, extension_points);
  // Libraries only from local, not low-integrity files, System32 first: the
  // agent loads system libraries only.
  PROCESS_MITIGATION_IMAGE_LOAD_POLICY image_load = {};
  image_load.NoRemoteImages = 1;
  image_load.NoLowMandatoryLabelImages = 1;
  image_load.PreferSystem32Images = 1;
  Apply(ProcessImageLoadPolicy, image_load);
  // Every library at a random address, also one built without asking for it
  // (the program itself is built for high-entropy ASLR).
  PROCESS_MITIGATION_ASLR_POLICY aslr = {};
  aslr.EnableBottomUpRandomization = 1;
  aslr.EnableForceRelocateImages = 1;
  Apply(ProcessASLRPolicy, aslr);
  return Ok();
}

}  // namespace quenlow
