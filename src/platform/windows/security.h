#pragma once

// Security descriptors for the state directory and its files: the
// protected DACLs from their SDDL texts, the owner check against the
// process token, and applying a DACL through an open handle. Also who else
// may change a program file the agent is about to run.

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quenlow::windows {

// Full access for LocalSystem, the built-in Administrators and the owner;
// protected (nothing inherited from the parent). The directory's entries
// are inherited by what is created in it.
inline constexpr wchar_t kDirectorySddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";
inline constexpr wchar_t kFileSddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)";

// A self-relative security descriptor built from SDDL.
class SecurityDescriptor {
 public:
  static Result<SecurityDescriptor> FromSddl(const wchar_t* sddl);

  PSECURITY_DESCRIPTOR get() const { return descriptor_.get(); }
  // The descriptor's DACL; never null for the texts above.
  Result<PACL> Dacl() const;

 private:
  struct LocalFreeDeleter {
    void operator()(void* memory) const { ::LocalFree(memory); }
  };
  std::unique_ptr<void, LocalFreeDeleter> descriptor_;
};

// Whether the owner of the open object (read through the handle, which
// needs READ_CONTROL) is one the agent trusts: the process's user,
// LocalSystem or the Administrators group (IsTrustedOwner's rule).
Result<bool> OwnedByTrustedPrincipal(HANDLE handle);

// Sets the DACL of `sddl`, protected, on the open object.
Status ApplyProtectedDacl(HANDLE handle, const wchar_t* sddl);

// A principal that may change a file.
struct FileChanger {
  std::string name;  // "DOMAIN\name", the bare name, or the SID text
  bool as_owner = false;
};

// The first principal other than LocalSystem, the Administrators,
// TrustedInstaller and this process's user that may change the open file
// (its owner and DACL read through the handle, which needs READ_CONTROL;
// the rule is FirstUntrustedChanger's), or nullopt when there is none.
// LocalSystem and the Administrators may take any file anyway (ownership
// and restore privileges), TrustedInstaller is the system's own servicing,
// which runs as LocalSystem, and the agent's user runs the program.
Result<std::optional<FileChanger>> UntrustedFileChanger(HANDLE file);

// The account name of a SID ("BUILTIN\Users", "Everyone"), or the SID text
// itself when the system knows no name for it.
std::string AccountName(std::string_view sid_text);

}  // namespace quenlow::windows
