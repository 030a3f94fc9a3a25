#!/usr/bin/env bash
# Installs the dependencies, builds every target and runs every test: first
# the optimised build, then the AddressSanitizer + UBSan build, then the
# Windows x64 cross-build with its tests under Wine. Each stage's time is
# printed at the end.
#
#   QUENLOW_SKIP_ASAN=1      skips the sanitizer pass (quick local runs)
#   QUENLOW_SKIP_WINDOWS=1   skips the Windows pass (and its packages)
#
# The Windows cross-build (its libraries through tools/cross-deps.sh, cached
# afterwards, then the program and its tests) runs from the start in the
# background at a low priority: it fills the time the Linux tests spend
# waiting on their peers, and the Windows stage only waits for what is left
# before it runs the tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

windows=1
if [[ "${QUENLOW_SKIP_WINDOWS:-0}" == 1 ]]; then windows=0; fi
QUENLOW_WINDOWS=$windows tools/install-deps.sh

jobs=$(nproc)
timings=()
stage() {  # NAME COMMAND...: runs one stage and records its time
  local name=$1 start=$SECONDS
  shift
  "$@"
  timings+=("$name: $((SECONDS - start)) s")
}

windows_log=build/windows-build.log
if ((windows)); then
  mkdir -p build
  # A session of its own, so that an interrupted run ends the whole build.
  setsid nice -n 10 bash -c 'tools/cross-deps.sh &&
    cmake --preset windows >/dev/null &&
    cmake --build --preset windows -j "$1" &&
    echo "windows build (in the background): $SECONDS s"' windows-build "$jobs" \
    >"$windows_log" 2>&1 &
  windows_build=$!
  trap 'kill -- -"$windows_build" 2>/dev/null || true' EXIT
fi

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
  if ! wait "$windows_build"; then
    echo "the Windows build failed:" >&2
    tail -n 60 "$windows_log" >&2
    return 1
  fi
  timings+=("$(tail -n 1 "$windows_log")")
  ctest --preset windows -j "$jobs"
}

stage release release
if [[ "${QUENLOW_SKIP_ASAN:-0}" != 1 ]]; then stage asan asan; fi
if ((windows)); then stage windows windows; fi
printf 'stage times: %s\n' "${timings[*]}" >&2
