#!/usr/bin/env bash
# Builds the Windows installer of the agent from the Windows preset and
# prints the path of quenlow-agent-setup.exe (in build/windows/packages/).
#
#   tools/package-windows.sh
#   tools/package-windows.sh --sign     a release: the program, the uninstaller
#                                       and the installer Authenticode-signed
#   quenlow-agent-setup.exe /S            on the Windows machine, as an administrator
#
# --sign takes the operator's code-signing certificate from the environment
# of tools/sign-windows.sh (QUENLOW_SIGN_PKCS12, or QUENLOW_SIGN_CERT and
# QUENLOW_SIGN_KEY; QUENLOW_SIGN_PASSWORD_FILE, QUENLOW_SIGN_TIMESTAMP_URL).
# The installer's files are dated by SOURCE_DATE_EPOCH, the time of the
# checked-out commit unless it is set.
set -euo pipefail
cd "$(dirname "$0")/.."

sign_command=""
if [[ ${1:-} == --sign ]]; then
  sign_command=$(realpath tools/sign-windows.sh)
  # makensis runs the signing from another folder: absolute paths.
  for variable in QUENLOW_SIGN_PKCS12 QUENLOW_SIGN_CERT QUENLOW_SIGN_KEY \
    QUENLOW_SIGN_PASSWORD_FILE; do
    if [[ -n ${!variable:-} ]]; then export "$variable=$(realpath "${!variable}")"; fi
  done
  if [[ -z ${QUENLOW_SIGN_PKCS12:-} && -z ${QUENLOW_SIGN_CERT:-} ]]; then
    echo "package-windows: --sign needs QUENLOW_SIGN_PKCS12, or QUENLOW_SIGN_CERT and QUENLOW_SIGN_KEY" >&2
    exit 2
  fi
elif (($# > 0)); then
  echo "usage: tools/package-windows.sh [--sign]" >&2
  exit 2
fi

QUENLOW_WINDOWS=1 tools/install-deps.sh
tools/cross-deps.sh >/dev/null

export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
cmake --preset windows "-DQUENLOW_SIGN_COMMAND=$sign_command" >/dev/null
# Only the program and its installer: packaging does not need the tests.
out=build/windows/packages
mkdir -p "$out"
cmake --build build/windows --target quenlow-agent-setup >"$out.log" 2>&1 || {
  cat "$out.log" >&2
  exit 1
}
realpath "$out/quenlow-agent-setup.exe"
