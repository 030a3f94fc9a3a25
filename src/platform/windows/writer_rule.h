#pragma once

// Who else may change a file, decided from its owner and access list as
// the system reports them, with SIDs as text. Pure: no system call, so the
// rule is checked the same wherever it runs.
//
// The Windows facts it rests on:
// - a NULL DACL grants everyone every right;
// - entries are read in order, and a right an earlier deny entry took away
//   from a SID is not given back to it by a later allow entry; a deny for
//   another SID does not protect, as the writer may not hold that SID (a
//   deny for Everyone does, everyone holds it);
// - an inherit-only entry applies to what is created below the object, not
//   to the object itself;
// - an object's owner may always rewrite its DACL (implicit WRITE_DAC),
//   unless an OWNER RIGHTS (S-1-3-4) entry applies: then the owner has what
//   those entries give, and no more;
// - GENERIC_WRITE and GENERIC_ALL stand for the file's write and full access.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenlow::windows {

inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
inline constexpr std::string_view kTrustedInstallerSid =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
inline constexpr std::string_view kEveryoneSid = "S-1-1-0";
inline constexpr std::string_view kOwnerRightsSid = "S-1-3-4";

// The rights that change what the file holds or who may change it: write
// and append data, delete (and so replace), WRITE_DAC, WRITE_OWNER, and the
// generic rights that include them.
inline constexpr std::uint32_t kFileWriteData = 0x0002;
inline constexpr std::uint32_t kFileAppendData = 0x0004;
inline constexpr std::uint32_t kDelete = 0x00010000;
inline constexpr std::uint32_t kWriteDac = 0x00040000;
inline constexpr std::uint32_t kWriteOwner = 0x00080000;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;

// One entry of a DACL.
struct AccessEntry {
  bool allow = true;  // an allow entry; false: a deny entry
  std::string sid;
  std::uint32_t mask = 0;
  bool inherit_only = false;
};

struct Changer {
  std::string sid;
  // Through the owner's implicit right to rewrite the DACL, not an entry.
  bool as_owner = false;
};

// The first principal outside `trusted` that may change the file: the
// allow entries in order (an OWNER RIGHTS entry speaks for the owner), then
// the owner itself unless OWNER RIGHTS entries limit it. `dacl` nullopt is a
// NULL DACL (Everyone); an empty `owner_sid` is an unknown owner, left out.
// nullopt: nobody else.
std::optional<Changer> FirstUntrustedChanger(const std::optional<std::vector<AccessEntry>>& dacl,
                                             std::string_view owner_sid,
                                             std::span<const std::string> trusted);

// Whether the agent may take over a state folder or file owned by
// `owner_sid`: only when its owner is this process's user (`user_sid`),
// LocalSystem or the Administrators group. Which of these owns what the
// agent itself creates depends on the system, not on the agent: objects
// made by LocalSystem or an elevated administrator are owned either by the
// Administrators group or by the creator, as the security policy "System
// objects: Default owner for objects created by members of the
// Administrators group" says (it sets the token's default owner, TOKEN_OWNER
// in GetTokenInformation). Any other owner, a group every user is in
// (Users, Everyone) above all, could have planted the object. An empty
// owner (unknown) is refused.
bool IsTrustedOwner(std::string_view owner_sid, std::string_view user_sid);

}  // namespace quenlow::windows
