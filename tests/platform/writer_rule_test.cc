// Who else may change a program file, decided from its owner and access
// list as text: checked on every build.

#include "platform/windows/writer_rule.h"

#include <gtest/gtest.h>

namespace quenlow::windows {
namespace {

constexpr const char* kUser = "S-1-5-21-1-2-3-1001";  // the agent's own user
constexpr const char* kOtherUser = "S-1-5-21-1-2-3-1002";
constexpr const char* kUsers = "S-1-5-32-545";
constexpr const char* kAuthenticatedUsers = "S-1-5-11";
constexpr const char* kSystem = "S-1-5-18";
constexpr const char* kAdministrators = "S-1-5-32-544";

constexpr std::uint32_t kFullAccess = 0x001F01FF;
constexpr std::uint32_t kReadExecute = 0x001200A9;
// Everything but WRITE_DAC and WRITE_OWNER: what Wine shows for a file
// others may write (mode o+w).
constexpr std::uint32_t kWineOthersWrite = 0x001301FF;

AccessEntry Allow(std::string sid, std::uint32_t mask) {
  return {true, std::move(sid), mask, false};
}
AccessEntry Deny(std::string sid, std::uint32_t mask) {
  return {false, std::move(sid), mask, false};
}

TEST(WindowsWriterRule, FirstUntrustedChanger) {
  const std::vector<std::string> trusted = {std::string(kLocalSystemSid),
                                            std::string(kAdministratorsSid),
                                            std::string(kTrustedInstallerSid), kUser};
  const std::vector<AccessEntry> base = {Allow(kSystem, kFullAccess),
                                         Allow(kAdministrators, kFullAccess)};
  const auto with = [&](std::vector<AccessEntry> more) {
    std::vector<AccessEntry> entries = base;
    entries.insert(entries.end(), more.begin(), more.end());
    return std::optional<std::vector<AccessEntry>>(entries);
  };
  const struct {
    const char* name;
    std::optional<std::vector<AccessEntry>> dacl;
    std::string owner;
    std::string changer;  // empty: nobody else
    bool as_owner = false;
  } cases[] = {
      // Installed programs: TrustedInstaller, SYSTEM and Administrators
      // change them, users and app containers read and run them.
      {"program files",
       with({Allow(std::string(kTrustedInstallerSid), kFullAccess), Allow(kUsers, kReadExecute),
             Allow("S-1-15-2-1", kReadExecute)}),
       std::string(kTrustedInstallerSid), ""},
      {"wine, mode 0644", with({Allow(kUser, kFullAccess), Allow("S-1-1-0", kReadExecute)}), kUser,
       ""},
      {"wine, mode 0666", with({Allow(kUser, kFullAccess), Allow("S-1-1-0", kWineOthersWrite)}),
       kUser, "S-1-1-0"},
      {"NULL DACL", std::nullopt, kUser, "S-1-1-0"},
      {"empty DACL", std::vector<AccessEntry>{}, kUser, ""},
      {"write data", with({Allow(kUsers, 0x0002)}), kUser, kUsers},
      {"append data", with({Allow(kUsers, 0x0004)}), kUser, kUsers},
      {"delete", with({Allow(kUsers, kDelete)}), kUser, kUsers},
      {"WRITE_DAC", with({Allow(kUsers, kWriteDac)}), kUser, kUsers},
      {"WRITE_OWNER", with({Allow(kUsers, kWriteOwner)}), kUser, kUsers},
      {"GENERIC_WRITE", with({Allow(kUsers, kGenericWrite)}), kUser, kUsers},
      {"GENERIC_ALL", with({Allow(kUsers, kGenericAll)}), kUser, kUsers},
      {"attributes and extended attributes only", with({Allow(kUsers, 0x0110 | kReadExecute)}),
       kUser, ""},
      {"inherit-only", with({AccessEntry{true, kUsers, kFullAccess, true}}), kUser, ""},
      {"first in order",
       with({Allow(kUsers, kReadExecute), Allow(kAuthenticatedUsers, 0x0002),
             Allow("S-1-1-0", kFullAccess)}),
       kUser, kAuthenticatedUsers},
      {"an earlier deny for the same SID",
       with({Deny(kUsers, 0x0002 | 0x0004 | kDelete | kWriteDac | kWriteOwner),
             Allow(kUsers, kFullAccess)}),
       kUser, ""},
      {"an earlier deny for Everyone",
       with({Deny("S-1-1-0", kGenericWrite | kDelete | kWriteDac | kWriteOwner),
             Allow(kUsers, kFullAccess)}),
       kUser, ""},
      {"a deny that leaves delete", with({Deny(kUsers, kGenericWrite), Allow(kUsers, kFullAccess)}),
       kUser, kUsers},
      {"a later deny", with({Allow(kUsers, kFullAccess), Deny(kUsers, kFullAccess)}), kUser,
       kUsers},
      {"a deny for another SID",
       with({Deny(kAuthenticatedUsers, kFullAccess), Allow(kUsers, kFullAccess)}), kUser, kUsers},
      {"an untrusted owner rewrites the DACL", with({}), kOtherUser, kOtherUser, true},
      {"an entry comes before the owner", with({Allow(kUsers, kFullAccess)}), kOtherUser, kUsers},
      {"OWNER RIGHTS limits the owner", with({Allow("S-1-3-4", kReadExecute)}), kOtherUser, ""},
      {"OWNER RIGHTS speaks for the owner", with({Allow("S-1-3-4", kFullAccess)}), kOtherUser,
       kOtherUser},
      {"OWNER RIGHTS of a trusted owner", with({Allow("S-1-3-4", kFullAccess)}), kAdministrators,
       ""},
      {"an unknown owner", with({}), "", ""},
  };
  for (const auto& c : cases) {
    const std::optional<Changer> changer = FirstUntrustedChanger(c.dacl, c.owner, trusted);
    if (c.changer.empty()) {
      EXPECT_FALSE(changer.has_value()) << c.name << ": " << changer->sid;
      continue;
    }
    ASSERT_TRUE(changer.has_value()) << c.name;
    EXPECT_EQ(changer->sid, c.changer) << c.name;
    EXPECT_EQ(changer->as_owner, c.as_owner) << c.name;
  }
}

// Who may own the state folder and its files, whichever owner the system
// gave what the agent created.
TEST(WindowsWriterRule, TrustedOwners) {
  const struct {
    const char* owner;
    bool trusted;
  } cases[] = {
      {kUser, true},
      {kSystem, true},
      {kAdministrators, true},
      {kOtherUser, false},
      {kUsers, false},
      {"S-1-1-0", false},  // Everyone
      {kAuthenticatedUsers, false},
      {kTrustedInstallerSid.data(), false},
      {"S-1-3-4", false},  // OWNER RIGHTS is no owner
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTrustedOwner(c.owner, kUser), c.trusted) << c.owner;
  }
  // The user is the process's own, not any user.
  EXPECT_FALSE(IsTrustedOwner(kUser, kOtherUser));
}

}  // namespace
}  // namespace quenlow::windows
