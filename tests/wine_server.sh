#!/usr/bin/env bash
# Starts (start) or stops (stop) the Wine server of the Windows test run, in
# the prefix named by WINEPREFIX. A new prefix is created and set to report
# Windows 10 first. Every stream goes to /dev/null: a server that inherited
# ctest's output pipe would keep ctest waiting for it.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX must name the test prefix}"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
case ${1:-} in
  start)
    mkdir -p "$WINEPREFIX"
    # Fails harmlessly when a server of this prefix already runs.
    wineserver -p </dev/null >/dev/null 2>&1 || true
    wine wineboot </dev/null >/dev/null 2>&1
    if [[ ! -f $WINEPREFIX/.quenlow-win10 ]]; then
      wine winecfg /v win10 </dev/null >/dev/null 2>&1
      touch "$WINEPREFIX/.quenlow-win10"
    fi
    echo "Wine server running for $WINEPREFIX"
    ;;
  stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    echo "Wine server stopped"
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
