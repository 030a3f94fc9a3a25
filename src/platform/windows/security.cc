#include "platform/windows/security.h"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/windows/handle.h"
#include "platform/windows/wide_text.h"
#include "platform/windows/writer_rule.h"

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

struct LocalMemoryDeleter {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

// "S-1-5-18" for the SID.
Result<std::string> SidText(PSID sid) {
  LPWSTR raw = nullptr;
  if (!::ConvertSidToStringSidW(sid, &raw)) return LastOsError();
  std::unique_ptr<void, LocalMemoryDeleter> release(raw);
  return Utf8ForDisplay(raw);  // SID texts are ASCII
}

// The SID of an allow or deny entry, whatever its layout; nullptr for the
// kinds that neither allow nor deny.
PSID EntrySid(const ACE_HEADER* header, bool* allow) {
  switch (header->AceType) {
    case ACCESS_ALLOWED_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
      *allow = true;
      return const_cast<DWORD*>(&reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->SidStart);
    case ACCESS_DENIED_ACE_TYPE:
      // A conditional (callback) deny may not apply: it never counts as
      // protection.
      *allow = false;
      return const_cast<DWORD*>(&reinterpret_cast<const ACCESS_DENIED_ACE*>(header)->SidStart);
    case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
    case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE: {
      // The SID follows whichever of the two GUIDs are present.
      const auto* entry = reinterpret_cast<const ACCESS_ALLOWED_OBJECT_ACE*>(header);
      const auto* sid = reinterpret_cast<const std::uint8_t*>(&entry->ObjectType);
      if ((entry->Flags & ACE_OBJECT_TYPE_PRESENT) != 0) sid += sizeof(GUID);
      if ((entry->Flags & ACE_INHERITED_OBJECT_TYPE_PRESENT) != 0) sid += sizeof(GUID);
      *allow = true;
      return const_cast<std::uint8_t*>(sid);
    }
    default:
      return nullptr;
  }
}

// The DACL's allow and deny entries; nullopt for a NULL DACL.
Result<std::optional<std::vector<AccessEntry>>> AccessEntries(PACL dacl) {
  if (dacl == nullptr) return std::optional<std::vector<AccessEntry>>();
  std::vector<AccessEntry> entries;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) return LastOsError();
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    bool allow = false;
    PSID sid = EntrySid(header, &allow);
    if (sid == nullptr || !::IsValidSid(sid)) continue;
    ASSIGN_OR_RETURN(std::string text, SidText(sid));
    // Every kind above keeps its mask right after the header.
    const ACCESS_MASK mask = reinterpret_cast<const ACCESS_ALLOWED_ACE*>(header)->Mask;
    entries.push_back(AccessEntry{allow, std::move(text), static_cast<std::uint32_t>(mask),
                                  (header->AceFlags & INHERIT_ONLY_ACE) != 0});
  }
  return std::optional<std::vector<AccessEntry>>(std::move(entries));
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

Result<bool> OwnedByTrustedPrincipal(HANDLE handle) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                       nullptr, nullptr, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return OsError(code);
  std::unique_ptr<void, LocalMemoryDeleter> release(descriptor);
  if (owner == nullptr || !::IsValidSid(owner)) return false;
  ASSIGN_OR_RETURN(std::string owner_text, SidText(owner));
  ASSIGN_OR_RETURN(std::vector<std::uint8_t> user, TokenInformation(TokenUser));
  ASSIGN_OR_RETURN(std::string user_text,
                   SidText(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid));
  return IsTrustedOwner(owner_text, user_text);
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

Result<std::optional<FileChanger>> UntrustedFileChanger(HANDLE file) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD code = ::GetSecurityInfo(file, SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &dacl, nullptr, &descriptor);
  if (code != ERROR_SUCCESS) return OsError(code);
  std::unique_ptr<void, LocalMemoryDeleter> release(descriptor);
  // A descriptor without a DACL, or with a NULL one, comes back as nullptr:
  // both let everyone in.
  ASSIGN_OR_RETURN(std::optional<std::vector<AccessEntry>> entries, AccessEntries(dacl));
  std::string owner_text;
  if (owner != nullptr && ::IsValidSid(owner)) {
    ASSIGN_OR_RETURN(owner_text, SidText(owner));
  }
  ASSIGN_OR_RETURN(std::vector<std::uint8_t> user, TokenInformation(TokenUser));
  ASSIGN_OR_RETURN(std::string user_text,
                   SidText(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid));
  const std::string trusted[] = {std::string(kLocalSystemSid), std::string(kAdministratorsSid),
                                 std::string(kTrustedInstallerSid), user_text};
  const std::optional<Changer> changer = FirstUntrustedChanger(entries, owner_text, trusted);
  if (!changer.has_value()) return std::optional<FileChanger>();
  return std::optional<FileChanger>(FileChanger{AccountName(changer->sid), changer->as_owner});
}

std::string AccountName(std::string_view sid_text) {
  Result<std::wstring> wide = WideFromUtf8(sid_text);
  PSID raw = nullptr;
  if (!wide.has_value() || !::ConvertStringSidToSidW(wide->c_str(), &raw)) {
    return std::string(sid_text);
  }
  std::unique_ptr<void, LocalMemoryDeleter> sid(raw);
  std::wstring name(256, L'\0');
  std::wstring domain(256, L'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    DWORD name_size = static_cast<DWORD>(name.size());
    DWORD domain_size = static_cast<DWORD>(domain.size());
    SID_NAME_USE use{};
    if (::LookupAccountSidW(nullptr, sid.get(), name.data(), &name_size, domain.data(),
                            &domain_size, &use)) {
      name.resize(name_size);
      domain.resize(domain_size);
      if (name.empty()) break;
      if (domain.empty()) return Utf8ForDisplay(name);
      return Utf8ForDisplay(domain) + "\\" + Utf8ForDisplay(name);
    }
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    // The sizes now hold what is needed, the terminating NUL included.
    name.assign(name_size, L'\0');
    domain.assign(domain_size, L'\0');
  }
  return std::string(sid_text);
}

}  // namespace quenlow::windows
