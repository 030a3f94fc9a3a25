#!/usr/bin/env bash
# Cross-builds the Windows x64 program and its tests (the libraries first,
# through tools/cross-deps.sh, when this machine has not built them yet) and
# runs the tests under Wine. The build's output goes to build/windows-build.log
# and ctest's to build/windows-tests.log; standard output gets one line per
# step with its time. tools/test.sh runs this in the background.
#
#   tools/test-windows.sh [JOBS]   (needs QUENLOW_WINDOWS=1 tools/install-deps.sh)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${1:-$(nproc)}
build_log=build/windows-build.log
tests_log=build/windows-tests.log
mkdir -p build
rm -f "$tests_log"

start=$SECONDS
if ! { tools/cross-deps.sh && cmake --preset windows &&
  cmake --build --preset windows -j "$jobs"; } >"$build_log" 2>&1; then
  echo "windows build failed after $((SECONDS - start)) s (log: $build_log)"
  exit 1
fi
echo "windows build: $((SECONDS - start)) s"

start=$SECONDS
status=0
ctest --preset windows -j "$jobs" >"$tests_log" 2>&1 || status=$?
echo "windows tests: $((SECONDS - start)) s"
exit "$status"
