#!/usr/bin/env bash
# Installs what is missing, builds the agent, starts the development control
# plane on port 443 of a loopback address (127.0.0.N), enrolls a fresh state
# directory against it with the agent, shows the result and stops the
# control plane. As root it binds the port directly; otherwise it runs
# inside a private user and network namespace (unshare -rn).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
python=/usr/bin/python3  # Debian's python3, which has python3-cryptography

demo() {
  local work=$1 agent=$root/build/release/src/main/quenlow-agent
  local plane=$work/control-plane state=$work/state
  "$python" "$root/tools/devcp/devcp.py" serve --dir "$plane" --address auto &
  local pid=$!
  trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT
  for _ in $(seq 200); do
    [[ -f $plane/ready.json ]] && break
    kill -0 "$pid" 2>/dev/null || { echo "the development control plane did not start" >&2; exit 1; }
    sleep 0.1
  done
  [[ -f $plane/ready.json ]] || { echo "the development control plane did not start" >&2; exit 1; }
  field() { "$python" -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' \
    "$plane/ready.json" "$1"; }
  local url; url=$(field url)

  echo "== development control plane listening at $url"
  echo "== quenlow-agent enroll --server-url $url --state-dir $state ..."
  "$agent" enroll --server-url "$url" --token-file "$(field token_file)" \
    --server-job-key-file "$(field server_job_key_file)" --ca-file "$(field ca_file)" \
    --state-dir "$state"
  echo "== state directory"
  ls -l "$state"
  echo "== local action log"
  cat "$state/quenlow.log"
  echo "== quenlow-agent status --state-dir $state"
  "$agent" status --state-dir "$state"
  echo "== stopping the development control plane"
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
cmake --preset release >/dev/null
cmake --build --preset release --target quenlow-agent
work=$(mktemp -d /tmp/quenlow-demo.XXXXXX)
if [[ $(id -u) -eq 0 ]]; then
  demo "$work"
else
  unshare -rn "$0" --inside-namespace "$work"
fi
echo "== demo files kept in $work"
