#!/usr/bin/env bash
# Builds the Debian packages of the agent from the release preset (the
# program's and its debug symbols') and prints their paths (in
# build/release/packages/), the program's first.
#
#   tools/package.sh && sudo apt install ./build/release/packages/quenlow-agent_*.deb
#
# The packages' files are dated by SOURCE_DATE_EPOCH, the time of the
# checked-out commit unless it is set, so that two builds of one commit give
# the same bytes (tools/reproducible.sh checks that).
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh
tools/native-deps.sh >/dev/null  # the lean libcurl the release preset links

export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
cmake --preset release >/dev/null
# Only the program and the packages' other files: packaging does not need
# the tests.
cmake --build --preset release --target quenlow-agent quenlow-agent-package-files >/dev/null

out=build/release/packages
rm -f "$out"/quenlow-agent_*.deb "$out"/quenlow-agent-dbgsym_*.deb
cpack -G DEB --config build/release/CPackConfig.cmake -B "$out" >"$out.log" 2>&1 || {
  cat "$out.log" >&2
  exit 1
}
for package in quenlow-agent quenlow-agent-dbgsym; do
  debs=("$out/${package}"_*.deb)
  realpath "${debs[0]}"
done
