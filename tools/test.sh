#!/usr/bin/env bash
# Installs the dependencies and the lean libcurl of the Linux builds
# (tools/native-deps.sh, cached), builds every target and runs every test: the
# optimised build, the AddressSanitizer + UBSan build, the libFuzzer build
# (clang) with each target run once over its corpus, and the Windows x64
# cross-build with its tests under Wine. Each stage's time is printed at the
# end.
#
#   QUENLOW_SKIP_ASAN=1      skips the sanitizer pass (quick local runs)
#   QUENLOW_SKIP_FUZZ=1      skips the libFuzzer pass
#   QUENLOW_SKIP_WINDOWS=1   skips the Windows pass (and its packages)
#
# The Windows pass (tools/test-windows.sh: its libraries, cached after the
# first time, then the program and its tests, then the tests under Wine) runs
# from the start in the background at a low priority. It fills the time the
# Linux stages spend waiting on processes and peers, and its Wine tests no
# longer wait for the sanitizer stage to end; the Windows stage at the end
# waits for it and shows its results.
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

if ((windows)); then
  mkdir -p build
  # A session of its own, so that an interrupted run ends the whole pass.
  setsid nice -n 10 tools/test-windows.sh "$jobs" >build/windows-times.txt 2>&1 &
  windows_pass=$!
  trap 'kill -- -"$windows_pass" 2>/dev/null || true' EXIT
fi

# The lean static libcurl that the release and sanitizer builds link (cached
# after the first time; one to three minutes on two cores).
native_deps() {
  tools/native-deps.sh >/dev/null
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
# The fuzz preset as the README builds it (the whole agent under clang 14),
# then each target once over its committed corpus under clang's sanitizers.
fuzz() {
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  tools/fuzz.sh --replay
}
windows() {
  local status=0
  wait "$windows_pass" || status=$?
  if [[ -f build/windows-tests.log ]]; then
    cat build/windows-tests.log
  else
    echo "the Windows build failed:" >&2
    tail -n 60 build/windows-build.log >&2
  fi
  while IFS= read -r line; do timings+=("$line (in the background)"); done <build/windows-times.txt
  return "$status"
}

stage native-deps native_deps
stage release release
if [[ "${QUENLOW_SKIP_ASAN:-0}" != 1 ]]; then stage asan asan; fi
if [[ "${QUENLOW_SKIP_FUZZ:-0}" != 1 ]]; then stage fuzz fuzz; fi
if ((windows)); then stage windows windows; fi
printf 'stage times: %s\n' "${timings[*]}" >&2
