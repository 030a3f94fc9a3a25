#!/usr/bin/env bash
# Idle footprint of `quenlow-agent run`: resident memory (whole and anonymous)
# and CPU time per idle cycle, each summed over a process and its children, next to two long-standing monitoring agents
# measured in the same run on the same machine (collectd with cpu, memory and
# df; zabbix_agentd), each left idle for the same time.
#
#   bench/run_footprint.sh [build-dir] [seconds]
#
# The agent runs at --interval-seconds 10 against the development control
# plane. As root the control plane binds port 443 directly; otherwise the
# whole measurement runs inside a private user and network namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-$root/build/release}
seconds=${2:-45}
python=/usr/bin/python3

# A process and its descendants (zabbix_agentd works in child processes).
tree() { local pid=$1 child; echo "$pid"; for child in $(pgrep -P "$pid"); do tree "$child"; done; }
sum_over_tree() {  # field-reader pid
  local total=0 pid
  for pid in $(tree "$2"); do total=$((total + $("$1" "$pid" 2>/dev/null || echo 0))); done
  echo "$total"
}
rss_of() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
anon_of() { awk '/^RssAnon:/ {print $2}' "/proc/$1/status"; }
# utime + stime in clock ticks.
cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss() { sum_over_tree rss_of "$1"; }
anon() { sum_over_tree anon_of "$1"; }
cpu_ticks() { sum_over_tree cpu_of "$1"; }

measure() {
  local work=$1 agent=$build/src/main/quenlow-agent plane=$1/control-plane state=$1/state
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
  if command -v collectd >/dev/null 2>&1 || [[ -x /usr/sbin/collectd ]]; then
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
  local tick; tick=$(getconf CLK_TCK)
  local -A start_cpu
  for pid in $agent_pid $collectd_pid $zabbix_pid; do
    kill -0 "$pid" 2>/dev/null && start_cpu[$pid]=$(cpu_ticks "$pid")
  done
  local cycles_before; cycles_before=$(grep -c collection.completed "$state/quenlow.log")
  sleep "$seconds"
  local cycles; cycles=$(( $(grep -c collection.completed "$state/quenlow.log") - cycles_before ))

  report() {  # name pid
    local name=$1 pid=$2
    local used=$(( $(cpu_ticks "$pid") - ${start_cpu[$pid]} ))
    printf '%-16s RSS %6d KiB  anonymous %6d KiB  CPU %6.1f ms over %d s\n' \
      "$name" "$(rss "$pid")" "$(anon "$pid")" "$(echo "$used * 1000 / $tick" | bc -l)" "$seconds"
  }
  echo "== idle footprint over $seconds s ($cycles agent cycles at --interval-seconds 10)"
  report quenlow-agent "$agent_pid"
  local agent_cpu_ms; agent_cpu_ms=$(echo "($(cpu_ticks "$agent_pid") - ${start_cpu[$agent_pid]}) * 1000 / $tick" | bc -l)
  if ((cycles > 0)); then
    printf 'quenlow-agent    CPU per idle cycle %.1f ms (goal <= 5 ms); RSS goal <= 6144 KiB, anonymous <= 2048 KiB\n' \
      "$(echo "$agent_cpu_ms / $cycles" | bc -l)"
  fi
  for ref in collectd:$collectd_pid zabbix_agentd:$zabbix_pid; do
    local name=${ref%%:*} pid=${ref#*:}
    [[ -n $pid ]] || { echo "$name: not installed (apt-get install ${name/collectd/collectd-core})"; continue; }
    kill -0 "$pid" 2>/dev/null || { echo "$name: exited early"; continue; }
    report "$name" "$pid"
    printf '%-16s ratios: RSS %.2f  anonymous %.2f\n' "quenlow/$name" \
      "$(echo "$(rss "$agent_pid") / $(rss "$pid")" | bc -l)" \
      "$(echo "$(anon "$agent_pid") / $(anon "$pid")" | bc -l)"
  done
  kill -TERM "$agent_pid"
  wait "$agent_pid" || true
}

if [[ ${1:-} == --inside-namespace ]]; then
  shift
  ip link set lo up
  build=$1 seconds=$2
  measure "$3"
  exit
fi

work=$(mktemp -d /tmp/quenlow-footprint.XXXXXX)
if [[ $(id -u) -eq 0 ]]; then
  measure "$work"
else
  unshare -rn "$0" --inside-namespace "$build" "$seconds" "$work"
fi
