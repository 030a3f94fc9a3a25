#!/usr/bin/env bash
# Builds one commit twice, from two clones in different folders, and
# compares what ships: the Debian packages (the program's and its debug
# symbols'), their bill of materials, and with --windows the Windows
# program, its bill of materials and its installer. Each build runs as
# tools/package.sh and tools/package-windows.sh would, with
# SOURCE_DATE_EPOCH taken from the commit and without the compiler cache.
# Each clone also builds its own libraries from Debian's sources (the static
# libcurl, and with --windows the cross-built ones), in scratch folders of
# random names: the two builds share nothing but the installed packages.
#
#   tools/reproducible.sh [--windows] [COMMIT]      (default: HEAD)
#
# Prints one line per file, "identical" or "differs"; exit status 0 when
# every file is identical. Where something differs, diffoscope (when
# installed) writes its report beside the clones, which are then kept:
# QUENLOW_REPRO_DIR names their folder (default: a new one in /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
checkout=$(pwd)

windows=0
if [[ ${1:-} == --windows ]]; then
  windows=1
  shift
fi
commit=$(git rev-parse --verify "${1:-HEAD}^{commit}")

QUENLOW_WINDOWS=$windows tools/install-deps.sh
work=${QUENLOW_REPRO_DIR:-$(mktemp -d /tmp/quenlow-repro.XXXXXX)}
mkdir -p "$work"
log() { echo "reproducible: $*" >&2; }

# Different names and depths: nothing of the folder may reach the output.
clones=("$work/first/quenlow-agent" "$work/second-build/nested/checkout")
export CCACHE_DISABLE=1
# Runs in the background (see below) so that errexit holds inside it: a
# function called as `build || ...` would carry on past a failing step.
build() { # CLONE
  local clone=$1
  git clone --quiet --no-checkout "$checkout" "$clone"
  git -C "$clone" checkout --quiet --detach "$commit"
  cd "$clone"
  export SOURCE_DATE_EPOCH
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
  # Each clone builds its own static libcurl too, in its own cache folder.
  QUENLOW_NATIVE_CACHE=$clone.native-cache tools/native-deps.sh >/dev/null
  cmake --preset release -DQUENLOW_BUILD_TESTS=OFF -DQUENLOW_BUILD_BENCHMARKS=OFF >/dev/null
  nice cmake --build build/release --target quenlow-agent quenlow-agent-package-files >/dev/null
  cpack -G DEB --config build/release/CPackConfig.cmake -B build/release/packages >/dev/null
  if ((windows)); then
    # And its own cross-built libraries (some eight minutes on two cores).
    QUENLOW_CROSS_CACHE=$clone.cross-cache tools/cross-deps.sh >/dev/null
    cmake --preset windows -DQUENLOW_BUILD_TESTS=OFF >/dev/null
    nice cmake --build build/windows --target quenlow-agent-setup >/dev/null
  fi
}
for clone in "${clones[@]}"; do
  log "building $commit in $clone"
  mkdir -p "$(dirname "$clone")"
  build "$clone" >"$clone.log" 2>&1 &
  wait $! || {
    tail -n 40 "$clone.log" >&2
    log "the build in $clone failed (log: $clone.log)"
    exit 1
  }
done

# Whatever the first build made of these; the second must have made the same.
patterns=(build/release/packages/'*.deb' build/release/packaging/'*.spdx.json')
if ((windows)); then
  patterns+=(build/windows/src/main/quenlow-agent.exe build/windows/packages/'*.exe'
    build/windows/packages/stripped/'*')
fi
files=()
for pattern in "${patterns[@]}"; do
  while IFS= read -r file; do files+=("$file"); done < <(cd "${clones[0]}" && compgen -G "$pattern" || true)
done
((${#files[@]} > 0)) || { log "the first build made nothing to compare"; exit 1; }
differences=0
for first in "${files[@]}"; do
  if [[ ! -f ${clones[1]}/$first ]]; then
    echo "missing    $first (in the second build)"
    differences=$((differences + 1))
    continue
  fi
  if cmp -s "${clones[0]}/$first" "${clones[1]}/$first"; then
    echo "identical  $first ($(sha256sum <"${clones[0]}/$first" | cut -c1-16))"
  else
    echo "differs    $first"
    differences=$((differences + 1))
    if command -v diffoscope >/dev/null; then
      report=$work/diffoscope-$(basename "$first").txt
      diffoscope --text "$report" "${clones[0]}/$first" "${clones[1]}/$first" >/dev/null || true
      echo "           diffoscope: $report"
    fi
  fi
done

if ((differences > 0)); then
  log "$differences file(s) differ; the clones stay in $work"
  exit 1
fi
[[ -n ${QUENLOW_REPRO_DIR:-} ]] || rm -rf "$work"
log "every file is identical"
