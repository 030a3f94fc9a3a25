// The script host's fixed command line: the program, the switches, the
// environment and the script, byte for byte.

#include "security/defender_script.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string>

namespace quenlow {
namespace {

std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 15]);
  }
  return hex;
}

TEST(DefenderScriptTest, ScriptIsTheFixedText) {
  EXPECT_EQ(kDefenderScript.size(), 819u);
  // The digest pins every byte; the checks below say what matters most.
  EXPECT_EQ(Sha256Hex(kDefenderScript),
            "873221c4d6d4ae4188e44eb359506fae54a5a4d9bb587db24978d067bb56116f");
  EXPECT_EQ(std::count(kDefenderScript.begin(), kDefenderScript.end(), '\n'), 7);
  EXPECT_EQ(kDefenderScript.find('\r'), std::string_view::npos);
  EXPECT_TRUE(kDefenderScript.starts_with("$ErrorActionPreference='Stop';"));
  EXPECT_TRUE(kDefenderScript.ends_with("\n} catch {exit 1}"));
  EXPECT_NE(kDefenderScript.find("(Join-Path $PSHOME 'Modules\\Defender\\Defender.psd1')"),
            std::string_view::npos);
  EXPECT_TRUE(std::all_of(kDefenderScript.begin(), kDefenderScript.end(),
                          [](char c) { return c == '\n' || (c >= 0x20 && c < 0x7F); }));
}

TEST(DefenderScriptTest, CommandLineAndEnvironment) {
  const ChildCommand command = PowerShellCommand();
  ASSERT_EQ(command.arguments.size(), 5u);
  EXPECT_EQ(command.arguments[0], "-NoLogo");
  EXPECT_EQ(command.arguments[1], "-NoProfile");
  EXPECT_EQ(command.arguments[2], "-NonInteractive");
  EXPECT_EQ(command.arguments[3], "-Command");
  EXPECT_EQ(command.arguments[4], kDefenderScript);
  EXPECT_EQ(command.environment.removed_names,
            (std::vector<std::string>{"PSModulePath", "PSExecutionPolicyPreference"}));
}

TEST(DefenderScriptTest, ProgramBelowTheSystemDirectory) {
  EXPECT_EQ(PowerShellPath("C:\\Windows\\system32"),
            "C:\\Windows\\system32\\WindowsPowerShell/v1.0/powershell.exe");
  EXPECT_EQ(PowerShellPath("C:\\"), "C:\\WindowsPowerShell/v1.0/powershell.exe");
}

}  // namespace
}  // namespace quenlow
