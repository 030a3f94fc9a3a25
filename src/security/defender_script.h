#pragma once

// The antivirus script host's command line: which program, which switches,
// which environment, and the fixed script. Nothing of it ever comes from
// outside the program.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.h"

namespace quenlow {

// Below the system directory; the forward slashes stay as written (the
// system accepts both separators).
inline constexpr std::string_view kPowerShellRelativePath = "WindowsPowerShell/v1.0/powershell.exe";

// Loads the antivirus module by its path under the script host's own home
// (never through the module search path), reads the computer status and
// prints it as one compact JSON object; any error ends it with exit code 1.
// Lines are separated by a single line feed, with none after the last.
// clang-format off
inline constexpr std::string_view kDefenderScript =
    "$ErrorActionPreference='Stop';$WarningPreference='SilentlyContinue';$ProgressPreference='SilentlyContinue'\n"
    "try {\n"
    " Import-Module (Join-Path $PSHOME 'Modules\\Defender\\Defender.psd1') -ErrorAction Stop\n"
    " $s=Defender\\Get-MpComputerStatus -ErrorAction Stop\n"
    " $updated=$null\n"
    " if ($s.AntivirusSignatureLastUpdated -and $s.AntivirusSignatureLastUpdated.Year -ge 2000) {$updated=([DateTimeOffset]$s.AntivirusSignatureLastUpdated.ToUniversalTime()).ToUnixTimeMilliseconds()}\n"
    " @{schema=1;observed_at_ms=[DateTimeOffset]::UtcNow.ToUnixTimeMilliseconds();available=$true;mode=$s.AMRunningMode;antivirus_enabled=$s.AntivirusEnabled;realtime_enabled=$s.RealTimeProtectionEnabled;tamper_protected=$s.IsTamperProtected;signature_version=$s.AntivirusSignatureVersion;signature_updated_ms=$updated}|ConvertTo-Json -Compress\n"
    "} catch {exit 1}";
// clang-format on

// The script host inside `system_directory`: a backslash is put between the
// two unless the directory already ends with one.
std::string PowerShellPath(std::string_view system_directory);

// The switches, in order, then the script as one argument; the agent's own
// environment without the two variables that could redirect module loading
// or relax the execution policy.
ChildCommand PowerShellCommand();

}  // namespace quenlow
