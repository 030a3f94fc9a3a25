#include "platform/windows/writer_rule.h"

#include <algorithm>
#include <map>

namespace quenlow::windows {
namespace {

// FILE_GENERIC_WRITE and FILE_ALL_ACCESS: what the generic rights mean for
// a file.
constexpr std::uint32_t kFileGenericWrite = 0x00120116;
constexpr std::uint32_t kFileAllAccess = 0x001F01FF;
constexpr std::uint32_t kChangeRights =
    kFileWriteData | kFileAppendData | kDelete | kWriteDac | kWriteOwner;

// The change rights of `mask`, generic rights spelt out.
std::uint32_t ChangeRightsOf(std::uint32_t mask) {
  if ((mask & kGenericWrite) != 0) mask |= kFileGenericWrite;
  if ((mask & kGenericAll) != 0) mask |= kFileAllAccess;
  return mask & kChangeRights;
}

}  // namespace

std::optional<Changer> FirstUntrustedChanger(const std::optional<std::vector<AccessEntry>>& dacl,
                                             std::string_view owner_sid,
                                             std::span<const std::string> trusted) {
  const auto is_trusted = [&](std::string_view sid) {
    return std::find(trusted.begin(), trusted.end(), sid) != trusted.end();
  };
  if (!dacl.has_value()) {
    if (is_trusted(kEveryoneSid)) return std::nullopt;
    return Changer{std::string(kEveryoneSid), false};
  }
  // OWNER RIGHTS entries stand for whoever owns the file.
  const auto principal = [&](const std::string& sid) -> std::string {
    return sid == kOwnerRightsSid && !owner_sid.empty() ? std::string(owner_sid) : sid;
  };
  bool owner_rights_apply = false;
  std::map<std::string, std::uint32_t> denied;  // by principal
  for (const AccessEntry& entry : *dacl) {
    if (entry.inherit_only) continue;
    if (entry.sid == kOwnerRightsSid) owner_rights_apply = true;
    const std::string who = principal(entry.sid);
    if (!entry.allow) {
      denied[who] |= ChangeRightsOf(entry.mask);
      continue;
    }
    if (is_trusted(who)) continue;
    std::uint32_t rights = ChangeRightsOf(entry.mask);
    if (auto it = denied.find(who); it != denied.end()) rights &= ~it->second;
    if (auto it = denied.find(std::string(kEveryoneSid)); it != denied.end()) {
      rights &= ~it->second;
    }
    if (rights != 0) return Changer{who, false};
  }
  if (!owner_sid.empty() && !owner_rights_apply && !is_trusted(owner_sid)) {
    return Changer{std::string(owner_sid), true};
  }
  return std::nullopt;
}

bool IsTrustedOwner(std::string_view owner_sid, std::string_view user_sid) {
  if (owner_sid.empty()) return false;
  return owner_sid == user_sid || owner_sid == kLocalSystemSid || owner_sid == kAdministratorsSid;
}

}  // namespace quenlow::windows
