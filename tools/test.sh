#!/usr/bin/env bash
# Installs the dependencies, builds every target and runs every test: first
# the optimised build, then the AddressSanitizer + UBSan build, then the
# Windows x64 cross-build with its tests under Wine. Each stage's time is
# printed at the end.
# QUENLOW_SKIP_ASAN=1 skips the sanitizer pass (for quick local runs). The
# Windows pass runs with QUENLOW_WINDOWS=1: its first run on a machine
# cross-builds the libraries, which does not yet fit the CI's time budget.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh

jobs=$(nproc)
timings=()
stage() {  # NAME COMMAND...: runs one stage and records its time
  local name=$1 start=$SECONDS
  shift
  "$@"
  timings+=("$name: $((SECONDS - start)) s")
}

release() {
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$jobs"
  ctest --preset release -j "$jobs"
}
asan() {
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j "$jobs"
  # The crash harness kills and restarts the agent hundreds of times; its
  # rounds check the state on disk, which the optimised pass already covers.
  ctest --preset asan -j "$jobs" -LE crash
}
windows() {
  tools/cross-deps.sh >/dev/null
  cmake --preset windows >/dev/null
  cmake --build --preset windows -j "$jobs"
  ctest --preset windows -j "$jobs"
}

stage release release
if [[ "${QUENLOW_SKIP_ASAN:-0}" != 1 ]]; then stage asan asan; fi
if [[ "${QUENLOW_WINDOWS:-0}" == 1 ]]; then stage windows windows; fi
printf 'stage times: %s\n' "${timings[*]}" >&2
