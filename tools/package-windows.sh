#!/usr/bin/env bash
# Builds the Windows installer of the agent from the Windows preset and
# prints the path of quenlow-agent-setup.exe (in build/windows/packages/).
#
#   tools/package-windows.sh
#   quenlow-agent-setup.exe /S            on the Windows machine, as an administrator
set -euo pipefail
cd "$(dirname "$0")/.."

QUENLOW_WINDOWS=1 tools/install-deps.sh
tools/cross-deps.sh >/dev/null

cmake --preset windows >/dev/null
# Only the program and its installer: packaging does not need the tests.
out=build/windows/packages
mkdir -p "$out"
cmake --build build/windows --target quenlow-agent-setup >"$out.log" 2>&1 || {
  cat "$out.log" >&2
  exit 1
}
realpath "$out/quenlow-agent-setup.exe"
