#include "platform/windows/security.h"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/windows/handle.h"

namespace quenlow::windows {
namespace {

// One TOKEN_* information class of the process token, in a buffer of the
// size the system asks for.
Result<std::vector<std::uint8_t>> TokenInformation(TOKEN_INFORMATION_CLASS kind) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return LastOsError();
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), kind, nullptr, 0, &size);
  if (size == 0) return LastOsError();
  std::vector<std::uint8_t> buffer(size);
  if (!::GetTokenInformation(token.get(), kind, buffer.data(), size, &size)) {
    return LastOsError();
  }
  return buffer;
}

}  // namespace

Result<SecurityDescriptor> SecurityDescriptor::FromSddl(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &raw,
                                                              nullptr)) {
    return LastOsError();
  }
  SecurityDescriptor descriptor;
  descriptor.descriptor_.reset(raw);
  return descriptor;
}

Result<PACL> SecurityDescriptor::Dacl() const {
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(get(), &present, &dacl, &defaulted)) return LastOsError();
  // A missing or null DACL would mean access for everyone.
  if (!present || dacl == nullptr) return OsError(ERROR_INVALID_SECURITY_DESCR);
  return dacl;
}

Result<bool> OwnedByThisProcess(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                       nullptr, nullptr, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return OsError(code);
  std::unique_ptr<void, decltype(&::LocalFree)> release(descriptor, &::LocalFree);
  if (owner == nullptr || !::IsValidSid(owner)) return false;

  ASSIGN_OR_RETURN(std::vector<std::uint8_t> user, TokenInformation(TokenUser));
  if (::EqualSid(owner, reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid)) return true;
  ASSIGN_OR_RETURN(std::vector<std::uint8_t> default_owner, TokenInformation(TokenOwner));
  return ::EqualSid(owner, reinterpret_cast<const TOKEN_OWNER*>(default_owner.data())->Owner) !=
         FALSE;
}

Status ApplyProtectedDacl(HANDLE handle, const wchar_t* sddl) {
  ASSIGN_OR_RETURN(SecurityDescriptor descriptor, SecurityDescriptor::FromSddl(sddl));
  ASSIGN_OR_RETURN(PACL dacl, descriptor.Dacl());
  const DWORD code = ::SetSecurityInfo(
      handle, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
      nullptr, nullptr, dacl, nullptr);
  if (code != ERROR_SUCCESS) return OsError(code);
  return Ok();
}

}  // namespace quenlow::windows
