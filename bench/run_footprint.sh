#!/usr/bin/env bash
# Idle footprint of `quenlow-agent run`, next to two long-standing monitoring
# agents measured in the same run on the same machine (collectd with cpu,
# memory and df; zabbix_agentd), each left idle for the same time: resident
# memory (RSS), proportional set size (PSS: shared pages divided among the
# processes that map them), anonymous memory, mapped shared libraries,
# wake-ups per minute (context switches of every thread) and CPU time per
# idle cycle, each summed over a process and its children.
#
#   bench/run_footprint.sh [build-dir] [seconds] [rounds]
#
# Each round starts every process afresh; the figures of each round are
# printed, then the median over the rounds. The agent runs at
# --interval-seconds 10 against the development control plane. As root the
# control plane binds port 443 directly; otherwise the whole measurement
# runs inside a private user and network namespace. The references come
# from Debian's collectd-core and zabbix-agent packages when installed.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-$root/build/release}
seconds=${2:-120}
rounds=${3:-3}
python=/usr/bin/python3

# Prints, for the process tree under PID: RSS, PSS and anonymous KiB, the
# shared libraries mapped (union over the tree), the context switches of all
# live threads, and CPU nanoseconds (the process CPU-time clock, which also
# counts threads that have ended).
sample() {
  "$python" - "$1" <<'PY'
import os, sys, time

def children(pid):
    out = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                out += [int(c) for c in f.read().split()]
        except OSError:
            pass
    return out

def tree(pid):
    pids, todo = [], [pid]
    while todo:
        p = todo.pop()
        pids.append(p)
        todo += children(p)
    return pids

rss = pss = anon = switches = cpu = 0
libs = set()
for pid in tree(int(sys.argv[1])):
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                key, value = line.split(":", 1)[0], line.split(":", 1)[1].split()
                if key == "Rss": rss += int(value[0])
                elif key == "Pss": pss += int(value[0])
                elif key == "Anonymous": anon += int(value[0])
        with open("/proc/%d/maps" % pid) as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 6 and ".so" in os.path.basename(fields[5]):
                    libs.add(fields[5])
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/status" % (pid, task)) as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        switches += int(line.split()[1])
        cpu += time.clock_gettime_ns(((~pid) << 3) | 2)
    except (OSError, ValueError):
        pass  # a child that ended meanwhile
print(rss, pss, anon, len(libs), switches, cpu)
PY
}

# One round: start everything, let it settle, measure an idle span. Appends
# "name rss pss anon libs wakeups/min cpu-ms/cycle" lines to $results.
measure() {
  local work=$1 results=$2 agent=$build/src/main/quenlow-agent
  local plane=$work/control-plane state=$work/state
  mkdir -p "$work"
  "$python" "$root/tools/devcp/devcp.py" serve --dir "$plane" --address auto >/dev/null 2>&1 &
  # Global: the exit trap still needs them after this function has returned.
  started=($!)
  trap 'kill "${started[@]}" 2>/dev/null || true' EXIT
  for _ in $(seq 200); do [[ -f $plane/ready.json ]] && break; sleep 0.1; done
  field() { "$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' \
    "$plane/ready.json" "$1"; }
  "$agent" enroll --server-url "$(field url)" --token-file "$(field token_file)" \
    --server-job-key-file "$(field server_job_key_file)" --ca-file "$(field ca_file)" \
    --state-dir "$state" >/dev/null

  "$agent" run --state-dir "$state" --interval-seconds 10 >/dev/null 2>&1 &
  local agent_pid=$!
  started+=("$agent_pid")

  local collectd_pid="" zabbix_pid=""
  if [[ -x /usr/sbin/collectd ]]; then
    cat >"$work/collectd.conf" <<CONF
Interval 10
BaseDir "$work/collectd"
PIDFile "$work/collectd.pid"
PluginDir "/usr/lib/collectd"
LoadPlugin cpu
LoadPlugin memory
LoadPlugin df
CONF
    mkdir -p "$work/collectd"
    /usr/sbin/collectd -f -C "$work/collectd.conf" >/dev/null 2>&1 &
    collectd_pid=$!
    started+=("$collectd_pid")
  fi
  if [[ -x /usr/sbin/zabbix_agentd ]]; then
    cat >"$work/zabbix_agentd.conf" <<CONF
PidFile=$work/zabbix_agentd.pid
LogFile=$work/zabbix_agentd.log
LogType=file
Server=127.0.0.1
ListenIP=127.0.0.1
ListenPort=10050
StartAgents=1

Hostname=footprint
AllowRoot=1
CONF
    /usr/sbin/zabbix_agentd -f -c "$work/zabbix_agentd.conf" >/dev/null 2>&1 &
    zabbix_pid=$!
    started+=("$zabbix_pid")
  fi

  # Let every process finish starting, then measure an idle span.
  sleep 12
  local -A before
  local pid
  for pid in $agent_pid $collectd_pid $zabbix_pid; do
    kill -0 "$pid" 2>/dev/null && before[$pid]=$(sample "$pid")
  done
  local cycles_before; cycles_before=$(grep -c collection.completed "$state/quenlow.log")
  sleep "$seconds"
  local cycles; cycles=$(( $(grep -c collection.completed "$state/quenlow.log") - cycles_before ))

  local ref name
  for ref in quenlow-agent:$agent_pid collectd:$collectd_pid zabbix_agentd:$zabbix_pid; do
    name=${ref%%:*} pid=${ref#*:}
    [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null || continue
    # A reference's "cycle" is its own 10 s interval, as the agent's.
    local per=$cycles
    [[ $name == quenlow-agent ]] || per=$((seconds / 10))
    read -r _ _ _ _ switches0 cpu0 <<<"${before[$pid]}"
    read -r rss pss anon libs switches cpu <<<"$(sample "$pid")"
    echo "$name $rss $pss $anon $libs $(( (switches - switches0) * 60 / seconds ))" \
      "$(echo "($cpu - $cpu0) / 1000000 / $per" | bc -l)" >>"$results"
  done
  kill -TERM "$agent_pid"
  wait "$agent_pid" || true
  kill "${started[@]}" 2>/dev/null || true
  wait 2>/dev/null || true
}

report() {  # results-file
  "$python" - "$1" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    name, *values = line.split()
    rows.setdefault(name, []).append([float(v) for v in values])
header = "%-14s %9s %9s %9s %5s %12s %12s" % (
    "", "RSS KiB", "PSS KiB", "anon KiB", "libs", "wakeups/min", "CPU ms/cycle")
print("== median over %d rounds" % len(rows.get("quenlow-agent", [])))
print(header)
medians = {}
for name, runs in rows.items():
    medians[name] = [statistics.median(column) for column in zip(*runs)]
    rss, pss, anon, libs, wakeups, cpu = medians[name]
    print("%-14s %9.0f %9.0f %9.0f %5.0f %12.0f %12.2f" % (name, rss, pss, anon, libs, wakeups, cpu))
agent = medians.get("quenlow-agent")
for name, ref in medians.items():
    if name == "quenlow-agent" or agent is None:
        continue
    ratios = ["%s %.2f" % (label, a / b) if b else "%s -" % label
              for label, a, b in zip(("RSS", "PSS", "anonymous"), agent, ref)]
    print("quenlow/%-14s %s" % (name, "  ".join(ratios)))
if agent is not None:
    print("goals: PSS <= 4096 KiB, anonymous <= 1638 KiB, libs <= 8, an idle cycle <= 3 ms CPU")
PY
}

rounds_run() {  # work-root
  local results=$1/results.txt round
  : >"$results"
  for round in $(seq "$rounds"); do
    measure "$1/round-$round" "$results"
    echo "-- round $round of $rounds" >&2
  done
  echo "== idle footprint over $seconds s per round, agent at --interval-seconds 10 ($build)"
  cat "$results"
  report "$results"
  for name in collectd zabbix_agentd; do
    grep -q "^$name " "$results" ||
      echo "$name: not measured (apt-get install ${name/zabbix_agentd/zabbix-agent})" |
        sed 's/install collectd)/install collectd-core)/'
  done
}

if [[ ${1:-} == --inside-namespace ]]; then
  shift
  ip link set lo up
  build=$1 seconds=$2 rounds=$3
  rounds_run "$4"
  exit
fi

work=$(mktemp -d /tmp/quenlow-footprint.XXXXXX)
if [[ $(id -u) -eq 0 ]]; then
  rounds_run "$work"
else
  unshare -rn "$0" --inside-namespace "$build" "$seconds" "$rounds" "$work"
fi
