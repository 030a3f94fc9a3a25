#!/usr/bin/env bash
# Builds the Debian package of the agent from the release preset and prints
# the path of the .deb (in build/release/packages/).
#
#   tools/package.sh && sudo apt install ./build/release/packages/quenlow-agent_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
tools/native-deps.sh >/dev/null  # the lean libcurl the release preset links

cmake --preset release >/dev/null
# Only the program and its manual page: packaging does not need the tests.
cmake --build --preset release --target quenlow-agent quenlow-agent-man >/dev/null

out=build/release/packages
rm -f "$out"/quenlow-agent_*.deb
cpack -G DEB --config build/release/CPackConfig.cmake -B "$out" >"$out.log" 2>&1 || {
  cat "$out.log" >&2
  exit 1
}
debs=("$out"/quenlow-agent_*.deb)
realpath "${debs[0]}"
