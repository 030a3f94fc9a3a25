#!/usr/bin/env bash
# The agent's main job, end to end, in about a minute. Installs what is
# missing, builds the agent, starts the development control plane on port 443
# of a loopback address (127.0.0.N) and then:
#   1. enrolls a fresh state directory;
#   2. runs twenty quick single cycles (`run --once`) so that the baseline of
#      the current time-of-week window has its twenty observations (each
#      cycle measures CPU use over its first second);
#   3. loads every core with a CPU burner and holds a fifth of the memory for
#      two more cycles: the recognizer reports the unusual CPU and memory use
#      (and says so when the machine was already too busy for that), and the
#      findings travel to the control plane, which acknowledges them; a
#      finding of a near-constant signal (the disk in use) is explained;
#   4. runs the agent (`run --interval-seconds 10`) for three cycles while the
#      control plane sends signed jobs (three read-only observations and one
#      mutating verb, which is refused), delivers one job a second time (the
#      stored report answers; nothing runs twice) and asks for a new
#      certificate; then stops it with SIGTERM;
#   5. prints the local action log, what the control plane received, the
#      `status` document and a one-line summary per cycle.
# As root the control plane binds the port directly; otherwise everything
# runs inside a private user and network namespace (unshare -rn).
# QUENLOW_BUILD_DIR names another build folder of the release preset than
# build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
python=/usr/bin/python3  # Debian's python3, which has python3-cryptography
build=$(realpath -m "${QUENLOW_BUILD_DIR:-build/release}")
export QUENLOW_BUILD_DIR=$build  # for the namespaced run below

demo() {
  local work=$1 agent=$build/src/main/quenlow-agent
  local plane=$work/control-plane state=$work/state
  local scenario=$work/scenario.json journal=$work/journal.jsonl
  "$python" "$root/tools/demo/scenario.py" "$scenario" baseline
  "$python" "$root/tools/devcp/devcp.py" serve --dir "$plane" --address auto \
    --sync-scenario "$scenario" --journal "$journal" &
  local pid=$! burners=() agent_pid=""
  trap 'kill "$pid" ${agent_pid:+"$agent_pid"} "${burners[@]}" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
  for _ in $(seq 200); do
    [[ -f $plane/ready.json ]] && break
    kill -0 "$pid" 2>/dev/null || { echo "the development control plane did not start" >&2; exit 1; }
    sleep 0.1
  done
  [[ -f $plane/ready.json ]] || { echo "the development control plane did not start" >&2; exit 1; }
  field() { "$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' \
    "$plane/ready.json" "$1"; }
  local url; url=$(field url)

  # The development osquery engine, approved by its SHA-256, when it is there.
  local osquery=()
  local engine=$root/tools/devosquery/osqueryi.py
  if [[ -f $engine ]]; then
    osquery=(--osquery-path "$engine" --osquery-sha256 "$(sha256sum "$engine" | cut -c1-64)")
  fi

  echo "== development control plane listening at $url"
  echo "== 1. quenlow-agent enroll --server-url $url --state-dir $state ..."
  "$agent" enroll --server-url "$url" --token-file "$(field token_file)" \
    --server-job-key-file "$(field server_job_key_file)" --ca-file "$(field ca_file)" \
    --state-dir "$state"

  echo "== 2. twenty quick cycles build this time-of-week window's baseline (run --once;"
  echo "      each measures CPU use over its first second)"
  for _ in $(seq 20); do "$agent" run --once --state-dir "$state" "${osquery[@]}"; done

  echo "== 3. two cycles while a CPU burner loads every core and a process holds a fifth of the memory"
  local syncs_before_load; syncs_before_load=$(wc -l <"$journal")
  for _ in $(seq "$(nproc)"); do "$python" -c 'while True: pass' & burners+=($!); done
  local hold_kib; hold_kib=$(awk '/^MemTotal:/ {n = int($2 / 5); print (n > 4194304 ? 4194304 : n)}' /proc/meminfo)
  "$python" -c 'import sys, time; b = b"\x01" * (int(sys.argv[1]) * 1024); open(sys.argv[2], "w").close(); time.sleep(600)' \
    "$hold_kib" "$work/memory-held" & burners+=($!)
  for _ in $(seq 300); do [[ -f $work/memory-held ]] && break; sleep 0.1; done
  sleep 1
  for _ in 1 2; do "$agent" run --once --state-dir "$state" "${osquery[@]}"; done
  kill "${burners[@]}" 2>/dev/null || true
  wait "${burners[@]}" 2>/dev/null || true
  burners=()
  "$python" "$root/tools/demo/summary.py" --load "$journal" $((syncs_before_load + 1)) \
    "$(wc -l <"$journal")"

  echo "== 4. quenlow-agent run --interval-seconds 10: signed jobs, a redelivery, a renewal"
  local syncs_before; syncs_before=$(wc -l <"$journal")
  "$python" "$root/tools/demo/scenario.py" "$scenario" jobs "$syncs_before"
  "$agent" run --state-dir "$state" --interval-seconds 10 "${osquery[@]}" &
  agent_pid=$!
  for _ in $(seq 400); do
    (( $(wc -l <"$journal") >= syncs_before + 3 )) && break
    sleep 0.1
  done
  sleep 0.5  # the third cycle finishes its job and renewal steps
  kill -TERM "$agent_pid"
  local status=0
  wait "$agent_pid" || status=$?
  agent_pid=""
  echo "   the agent stopped on SIGTERM with exit status $status"

  echo "== 5. the local action log ($state/quenlow.log)"
  cat "$state/quenlow.log"
  "$python" "$root/tools/demo/summary.py" "$journal" "$state/quenlow.log"
  echo "== quenlow-agent status --state-dir $state"
  "$agent" status --state-dir "$state"
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  trap - EXIT
}

if [[ ${1:-} == --inside-namespace ]]; then
  ip link set lo up
  demo "$2"
  exit
fi

tools/install-deps.sh
tools/native-deps.sh >/dev/null  # the lean libcurl the release preset links
cmake --preset release -B "$build" >/dev/null
cmake --build "$build" --target quenlow-agent
work=$(mktemp -d /tmp/quenlow-demo.XXXXXX)
if [[ $(id -u) -eq 0 ]]; then
  demo "$work"
else
  unshare -rn "$0" --inside-namespace "$work"
fi
echo "== demo files kept in $work"
