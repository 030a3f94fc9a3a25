#!/usr/bin/env bash
# Runs the Windows installer silently under Wine, in the test prefix, and
# checks what an operator gets: the program under Program Files (it runs and
# prints the built program's usage text), the state directory under
# ProgramData, the QuenlowAgent service (own process, on demand, LocalSystem,
# the quoted command line) and the Add/Remove Programs entry. Then: what the
# installer refuses without changing anything (also directories others
# own or may swap), an upgrade that keeps the operator's start type and the
# state and waits for the old process, a failed upgrade that leaves the
# service running, and silent uninstallations run as registered (in place,
# with their real exit status) that delete the service and the program,
# keep the state unless /PURGE and never purge through a link.
#
# Wine keeps no access lists (it reports Unix permission bits), so the
# protected DACL of the state and program directories is not checked here;
# the installer fails (exit 2) when it cannot apply them. A running service
# is played by FAKE_SERVICE (a tiny service that notes when it was stopped),
# packed into an installer of its own from INSTALLER_SCRIPT.
#
# Usage: windows_installer_test.sh MAKENSIS INSTALLER BUILT_AGENT FAKE_SERVICE INSTALLER_SCRIPT
# Environment: WINEPREFIX (the test prefix, its server started by wine.start).
# Exit 77 (skipped) without makensis or the installer target.
set -euo pipefail

makensis=$1 installer=$2 built_agent=$3 fake_service=$4 installer_script=$5
: "${WINEPREFIX:?WINEPREFIX must name the test prefix}"
export WINEDEBUG=-all

if [[ $makensis == *NOTFOUND* || -z $makensis ]]; then
  echo "skipped: makensis is not installed (Debian's nsis): no installer to test"
  exit 77
fi
if [[ ! -f $installer ]]; then
  echo "FAIL: $installer is missing: build the quenlow-agent-setup target first" >&2
  exit 1
fi

# A 64-bit installer for the 64-bit program: it sees the native registry
# and Program Files.
if command -v file >/dev/null; then
  kind=$(file -b "$installer")
  if [[ $kind != *"PE32+ executable"*"x86-64"* ]]; then
    echo "FAIL: the installer is not a 64-bit Windows program: $kind" >&2
    exit 1
  fi
fi

work=$(mktemp -d /tmp/quenlow-installer-test.XXXXXX)
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

drive_c=$WINEPREFIX/drive_c
program_dir=$drive_c/"Program Files"/Quenlow
program_dir_windows='C:\Program Files\Quenlow'
state_dir=$drive_c/ProgramData/Quenlow
# /D directories: under C:\, which only the Wine user may change (/tmp is
# world-writable, a parent the installer refuses).
test_root=$drive_c/QuenlowTest
session_key='HKLM\System\CurrentControlSet\Control\Session Manager'
service_key='HKLM\System\CurrentControlSet\Services\QuenlowAgent'
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QuenlowAgent'
expected_command='"C:\Program Files\Quenlow\quenlow-agent.exe" service --state-dir "C:\ProgramData\Quenlow"'

# Paths in the prefix's drive C: as C:\..., others through Z:.
windows_path() {
  local path=$1 drive=Z:
  if [[ $path == "$drive_c"/* ]]; then path=${path#"$drive_c"} drive=C:; fi
  echo "$drive${path//\//\\}"
}

# Every Wine call is bounded; a hang is a failure with its name.
wine_run() { # seconds command...
  local seconds=$1
  shift
  timeout --kill-after=10 "$seconds" wine "$@" </dev/null
}

# The data of one registry value, or nothing when it is missing.
reg_value() { # key name
  wine_run 30 reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    awk -v name="$2" '$1 == name { sub(/^[ \t]*[^ \t]+[ \t]+REG_[A-Z_]+[ \t]+/, ""); print; exit }'
}
reg_key_exists() { wine_run 30 reg query "$1" >/dev/null 2>&1; }
service_exists() { wine_run 30 sc query QuenlowAgent >/dev/null 2>&1; }

install() { # arguments...; prints nothing, returns the installer's status
  install_with "$installer" "$@"
}
install_with() { # installer arguments...
  local setup=$1 status=0
  shift
  wine_run 120 "$setup" /S "$@" >>"$work/wine.log" 2>&1 || status=$?
  return $status
}

service_state() { # prints the state's number, or nothing
  wine_run 30 sc query QuenlowAgent 2>/dev/null | tr -d '\r' |
    awk '$1 == "STATE" { print $3; exit }'
}
wait_for_state() { # number seconds
  local deadline=$((SECONDS + $2)) state=""
  while ((SECONDS < deadline)); do
    state=$(service_state)
    [[ $state == "$1" ]] && return 0
    sleep 0.25
  done
  fail "the service did not reach state $1 within $2 seconds (last: '$state')"
  return 1
}
stop_marker=$state_dir/fake-service.stopped

# The silent uninstallation as registered: QuietUninstallString runs it in
# place (_?=DIR, last and unquoted even with spaces), so it waits and its
# exit status is the real one. The command line is run as written, from a
# batch file: Wine would quote a "_?=C:\Program Files\..." argument.
uninstall() { # expected-status arguments...
  local expected=$1 quiet status=0
  shift
  quiet=$(reg_value "$uninstall_key" QuietUninstallString)
  if [[ ! $quiet =~ ^(\"[^\"]+\"\ /S)\ (_\?=.+)$ ]]; then
    fail "there is no QuietUninstallString to run: '$quiet'"
    return
  fi
  printf '@%s %s %s\r\n@exit %%errorlevel%%\r\n' "${BASH_REMATCH[1]}" "$*" \
    "${BASH_REMATCH[2]}" >"$work/uninstall.bat"
  wine_run 120 cmd /c "$(windows_path "$work/uninstall.bat")" >>"$work/wine.log" 2>&1 ||
    status=$?
  # Wine hands on the low 8 bits of the exit status: 3010 arrives as 194.
  [[ $status -eq $((expected % 256)) ]] ||
    fail "the uninstaller with '$*' exited with $status, not $expected (low 8 bits)"
}
pending_deletions() { reg_value "$session_key" PendingFileRenameOperations; }

# When the uninstaller returns the program, the service and the entry are
# gone, and so is the directory but for the uninstaller, which Wine (unlike
# Windows) does not let move itself away while it runs: then it goes at the
# next restart.
expect_uninstalled() { # situation directory
  [[ ! -e $2/quenlow-agent.exe ]] || fail "$1: the program is still there"
  if service_exists; then fail "$1: the service is still registered"; fi
  if reg_key_exists "$uninstall_key"; then fail "$1: the Add/Remove Programs entry exists"; fi
  if [[ -e $2 ]]; then
    local held
    held=$(find "$2" -mindepth 1 -printf '%f ')
    [[ $held == "uninstall.exe " ]] || fail "$1: $2 still holds $held"
    [[ $(pending_deletions) == *"$(basename "$2")\\uninstall.exe"* ]] ||
      fail "$1: the uninstaller left in $2 is not deleted at the next restart"
  fi
}

# Clears what an earlier, interrupted run may have left in the prefix.
clean_prefix() {
  wine_run 30 sc stop QuenlowAgent >/dev/null 2>&1 || true
  wine_run 30 sc delete QuenlowAgent >/dev/null 2>&1 || true
  wine_run 30 reg delete "$uninstall_key" /f >/dev/null 2>&1 || true
  wine_run 30 reg delete "$session_key" /v PendingFileRenameOperations /f >/dev/null 2>&1 || true
  rm -rf "$program_dir" "$state_dir" "$test_root"
}

expect_nothing_installed() { # situation
  [[ ! -e $program_dir/quenlow-agent.exe ]] || fail "$1: the program was installed"
  [[ ! -e $program_dir/uninstall.exe ]] || fail "$1: the uninstaller was written"
  if service_exists; then fail "$1: the service is registered"; fi
  if reg_key_exists "$uninstall_key"; then fail "$1: the Add/Remove Programs entry exists"; fi
}

expect_installed() { # situation
  local situation=$1
  [[ -f $program_dir/quenlow-agent.exe ]] || fail "$situation: no $program_dir/quenlow-agent.exe"
  [[ -f $program_dir/uninstall.exe ]] || fail "$situation: no $program_dir/uninstall.exe"
  [[ -d $state_dir ]] || fail "$situation: no state directory $state_dir"

  # The installed program is the built one (stripped): it says the same.
  local usage built_usage
  usage=$(wine_run 60 "$program_dir_windows\\quenlow-agent.exe" --help 2>&1 | tr -d '\r') ||
    fail "$situation: the installed program does not run: $usage"
  built_usage=$(wine_run 60 "$built_agent" --help 2>&1 | tr -d '\r') || true
  [[ -n $usage && $usage == "$built_usage" ]] ||
    fail "$situation: the installed program's usage text differs from the built one's"

  # The service manager's view (Wine's sc has no "qc": the rest of the
  # configuration is read from the service's registry key, where the
  # service manager keeps it).
  local query
  if ! query=$(wine_run 30 sc query QuenlowAgent 2>&1 | tr -d '\r'); then
    fail "$situation: sc query QuenlowAgent failed: $query"
  else
    grep -Eq 'TYPE +: 10 +WIN32_OWN_PROCESS' <<<"$query" ||
      fail "$situation: the service is not an own-process service: $query"
    grep -Eq 'STATE +: 1 +STOPPED' <<<"$query" ||
      fail "$situation: the service is not stopped: $query"
  fi
  local value
  value=$(reg_value "$service_key" Type)
  [[ $value == 0x10 ]] || fail "$situation: service Type is '$value', not 0x10"
  value=$(reg_value "$service_key" ImagePath)
  [[ $value == "$expected_command" ]] ||
    fail "$situation: service command line is '$value', not '$expected_command'"
  value=$(reg_value "$service_key" ObjectName)
  [[ $value == LocalSystem ]] || fail "$situation: service account is '$value'"
  value=$(reg_value "$service_key" DisplayName)
  [[ $value == "Quenlow endpoint agent" ]] || fail "$situation: service display name is '$value'"

  value=$(reg_value "$uninstall_key" DisplayName)
  [[ $value == "Quenlow endpoint agent" ]] || fail "$situation: Add/Remove Programs name '$value'"
  value=$(reg_value "$uninstall_key" UninstallString)
  [[ $value == "\"$program_dir_windows\\uninstall.exe\"" ]] ||
    fail "$situation: UninstallString is '$value'"
  value=$(reg_value "$uninstall_key" QuietUninstallString)
  [[ $value == "\"$program_dir_windows\\uninstall.exe\" /S _?=$program_dir_windows" ]] ||
    fail "$situation: QuietUninstallString is '$value'"
  value=$(reg_value "$uninstall_key" InstallLocation)
  [[ $value == "$program_dir_windows" ]] || fail "$situation: InstallLocation is '$value'"
  value=$(reg_value "$uninstall_key" DisplayVersion)
  [[ $value =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "$situation: DisplayVersion is '$value'"
}

expect_start_type() { # situation expected
  local value
  value=$(reg_value "$service_key" Start)
  [[ $value == "$2" ]] || fail "$1: service start type is '$value', not $2"
}

clean_prefix

# --- refusals change nothing ------------------------------------------------
echo "refused: the state directory's name is taken by a file"
mkdir -p "$(dirname "$state_dir")"
echo keep >"$state_dir"
status=0
install || status=$?
[[ $status -eq 2 ]] || fail "a file in the state directory's place: exit status $status, not 2"
expect_nothing_installed "a file in the state directory's place"
[[ $(cat "$state_dir" 2>/dev/null) == keep ]] || fail "the file in the state directory's place changed"
rm -f "$state_dir"

# Directories the installer must not adopt keep their access list and files:
# one that is not an earlier installation (even one with a program of the
# same name), one someone else owns (Wine maps another Unix owner to
# ANONYMOUS LOGON), one under a parent that others may change (Wine: mode
# 0777 gives Everyone the right to delete its children). State directory
# cases put the state directory in that place.
foreign=$test_root/foreign/Quenlow
for case in holds-other.txt holds-quenlow-agent.exe foreign-owner world-writable-parent \
  state-foreign-owner; do
  echo "refused: $case"
  rm -rf "$test_root"
  mkdir -p "$foreign"
  target=$foreign
  case $case in
    holds-*) echo keep >"$foreign/${case#holds-}" ;;
    foreign-owner) chown nobody "$foreign" ;;
    world-writable-parent) chmod 0777 "$(dirname "$foreign")" ;;
    state-foreign-owner) rmdir "$foreign" && mkdir "$state_dir" && chown nobody "$state_dir" &&
      target=$state_dir ;;
  esac
  before=$(find "$target" -printf '%u %m %f\n')
  status=0
  if [[ $case == state-* ]]; then install || status=$?; else
    install "/D=$(windows_path "$foreign")" || status=$?
  fi
  [[ $status -eq 2 ]] || fail "$case: exit status $status, not 2"
  [[ $(find "$target" -printf '%u %m %f\n') == "$before" ]] || fail "$case: $target changed"
  expect_nothing_installed "$case"
  rm -rf "$state_dir"
done
rm -rf "$test_root"

# --- first installation -------------------------------------------------------
echo "first installation"
status=0
install || status=$?
[[ $status -eq 0 ]] || fail "the installer exited with $status"
expect_installed "first installation"
expect_start_type "first installation" 0x3

# --- upgrade: the operator's start type and the state stay ------------------------
echo "upgrade over an enrolled installation set to start automatically"
echo '{"generation":7}' >"$state_dir/state-a.json"
if "$makensis" -V1 -WX -DSTART_TYPE=2 "-DOUTFILE=$work/set-auto.exe" \
  "$(dirname "$0")/set_service_start.nsi" >"$work/makensis.log" 2>&1 &&
  wine_run 60 "$work/set-auto.exe" >>"$work/wine.log" 2>&1; then
  expect_start_type "before the upgrade" 0x2
  status=0
  install || status=$?
  [[ $status -eq 0 ]] || fail "the upgrade exited with $status"
  expect_installed "upgrade"
  expect_start_type "upgrade" 0x2
else
  cat "$work/makensis.log" >&2
  fail "could not set the service's start type before the upgrade"
fi
[[ $(cat "$state_dir/state-a.json" 2>/dev/null) == '{"generation":7}' ]] ||
  fail "the upgrade changed the state"

# --- a running service is stopped for an upgrade and started again ---------------
echo "upgrade while the service runs"
fake_installer=$work/fake-agent-setup.exe
if ! "$makensis" -V1 -WX "-DQUENLOW_AGENT_EXE=$fake_service" -DQUENLOW_VERSION=0.0.1 \
  "-DQUENLOW_OUTFILE=$fake_installer" "$installer_script" >"$work/makensis.log" 2>&1; then
  cat "$work/makensis.log" >&2
  fail "could not build the installer of the stand-in service"
fi
status=0
install_with "$fake_installer" || status=$?
[[ $status -eq 0 ]] || fail "installing the stand-in service exited with $status"
wine_run 30 sc start QuenlowAgent >>"$work/wine.log" 2>&1 || fail "sc start QuenlowAgent failed"
if wait_for_state 4 30; then
  rm -f "$stop_marker"
  status=0
  install_with "$fake_installer" || status=$?
  [[ $status -eq 0 ]] || fail "the upgrade of a running service exited with $status"
  [[ $(cat "$stop_marker" 2>/dev/null) == stopped ]] ||
    fail "the upgrade did not stop the running service"
  wait_for_state 4 30 || fail "the upgrade did not start the service again"
  # The stand-in's process lingers after STOPPED holding its lock, as the
  # agent's holds the state lock: the new one must not find it held.
  [[ ! -e $state_dir/fake-service.met-lock ]] ||
    fail "the upgrade started the service before the old process had exited"
fi

# --- a failed upgrade leaves the earlier installation running ----------------------
echo "upgrade while the program is in use by hand"
timeout 120 wine "$program_dir_windows\quenlow-agent.exe" hold </dev/null >/dev/null 2>&1 &
holder=$!
sleep 2
status=0
install_with "$fake_installer" || status=$?
[[ $status -eq 2 ]] || fail "an upgrade that cannot replace the program exited with $status, not 2"
wait_for_state 4 30 || fail "the failed upgrade left the service stopped"
[[ ! -e $program_dir/quenlow-agent.exe.new ]] || fail "the failed upgrade left its new program"
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true

# --- uninstallations that are refused change nothing --------------------------------
# Another directory than the installation's, and a purge of a state
# directory that is a link (a Unix symbolic link, which Wine resolves):
# the target's files stay.
mkdir -p "$test_root/elsewhere" "$test_root/target"
echo keep >"$test_root/target/keep"
mv "$state_dir" "$work/state"
ln -s "$test_root/target" "$state_dir"
for case in "other-directory _?=$(windows_path "$test_root/elsewhere")" "purge-through-link /PURGE"; do
  echo "uninstallation refused: ${case%% *}"
  if [[ ${case%% *} == other-directory ]]; then
    status=0
    wine_run 120 "$program_dir_windows\uninstall.exe" /S "${case#* }" >>"$work/wine.log" 2>&1 ||
      status=$?
    [[ $status -eq 2 ]] || fail "${case%% *}: the uninstaller exited with $status, not 2"
  else
    uninstall 2 "${case#* }"
  fi
  [[ -f $program_dir/quenlow-agent.exe ]] || fail "${case%% *}: the program was removed"
  [[ $(service_state) == 4 ]] || fail "${case%% *}: the service is no longer running"
  [[ -f $test_root/target/keep ]] || fail "${case%% *}: the link's target lost its files"
done
rm "$state_dir"
mv "$work/state" "$state_dir"

# --- uninstallation stops the service and keeps the state ----------------------------
echo "silent uninstallation of a running service"
rm -f "$stop_marker"
uninstall 0
[[ $(cat "$stop_marker" 2>/dev/null) == stopped ]] ||
  fail "the uninstallation did not stop the running service first"
rm -f "$stop_marker" "$state_dir"/fake-service.*
expect_uninstalled "after uninstalling" "$program_dir"
[[ $(cat "$state_dir/state-a.json" 2>/dev/null) == '{"generation":7}' ]] ||
  fail "uninstalling did not keep the state"

# --- reinstallation finds the identity; /PURGE removes it ---------------------------
echo "reinstallation, then uninstallation with /PURGE"
status=0
install || status=$?
[[ $status -eq 0 ]] || fail "the reinstallation exited with $status"
expect_installed "reinstallation"
expect_start_type "reinstallation" 0x3
[[ -f $state_dir/state-a.json ]] || fail "the reinstallation lost the state"
uninstall 0 /PURGE
expect_uninstalled "after uninstalling with /PURGE" "$program_dir"
[[ ! -e $state_dir ]] || fail "uninstalling with /PURGE left $state_dir"

# --- an upgrade goes where the earlier installation is --------------------------
echo "installation with /D (its parent made by the installer), then an upgrade without it"
custom_dir=$test_root/custom/Quenlow
rm -rf "$program_dir" # what Wine left of the last uninstallation
status=0
install "/D=$(windows_path "$custom_dir")" || status=$?
[[ $status -eq 0 ]] || fail "installing with /D exited with $status"
[[ -f $custom_dir/quenlow-agent.exe && -f $custom_dir/uninstall.exe ]] ||
  fail "installing with /D did not put the program into $custom_dir"
status=0
install || status=$?
[[ $status -eq 0 ]] || fail "upgrading an installation made with /D exited with $status"
[[ ! -e $program_dir ]] || fail "the upgrade went to $program_dir, not to the earlier $custom_dir"
value=$(reg_value "$service_key" ImagePath)
[[ $value == "\"$(windows_path "$custom_dir")\\quenlow-agent.exe\" service"* ]] ||
  fail "after upgrading an installation made with /D the command line is '$value'"
uninstall 0 /PURGE
expect_uninstalled "uninstalling an installation made with /D" "$custom_dir"

# --- a program still in use goes at the next restart ----------------------------------
# The program is held by Wine's cmd.exe copied over it, waiting in `ping`:
# it is moved out of the directory to %TEMP% and deleted there at the next
# restart (or, where it cannot be moved, deleted in place then). The
# uninstaller run in place stays until the restart under Wine; reinstalling
# before it must be accepted and must cancel those deletions.
echo "uninstallation while the program is in use, then reinstallation"
held_dir=$test_root/inuse/Quenlow
status=0
install "/D=$(windows_path "$held_dir")" || status=$?
[[ $status -eq 0 ]] || fail "installing for the in-use case exited with $status"
cp "$drive_c/windows/system32/cmd.exe" "$held_dir/quenlow-agent.exe"
timeout 120 wine "$(windows_path "$held_dir")\\quenlow-agent.exe" /c ping -n 100 127.0.0.1 \
  </dev/null >/dev/null 2>&1 &
holder=$!
sleep 2
uninstall 3010
if service_exists; then fail "uninstalling a program in use left the service"; fi
if [[ -e $held_dir/quenlow-agent.exe ]]; then
  [[ $(pending_deletions) == *'inuse\Quenlow\quenlow-agent.exe'* ]] ||
    fail "the program in use is not set to go at the next restart: '$(pending_deletions)'"
else
  [[ $(pending_deletions) == *'Temp\'* ]] ||
    fail "the program in use moved aside is not set to go at the next restart"
fi
kill "$holder" 2>/dev/null || true
wait "$holder" 2>/dev/null || true
status=0
install "/D=$(windows_path "$held_dir")" || status=$?
[[ $status -eq 0 ]] || fail "reinstalling before the restart exited with $status"
[[ $(pending_deletions) != *'inuse\Quenlow'* ]] ||
  fail "reinstalling kept the deletions at restart of the new files: '$(pending_deletions)'"
[[ -f $held_dir/quenlow-agent.exe && -f $held_dir/uninstall.exe ]] ||
  fail "reinstalling before the restart did not install the program"
uninstall 0
expect_uninstalled "uninstalling the reinstallation" "$held_dir"

clean_prefix
if ((failures > 0)); then
  echo "$failures check(s) failed; Wine's output: $work/wine.log" >&2
  trap - EXIT
  exit 1
fi
echo "all installer checks passed"
