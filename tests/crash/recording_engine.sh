#!/bin/sh
# Query engine stand-in for the crash harness.
#
# The harness approves this file by its SHA-256 and names a folder of its own
# in QUENLOW_CRASH_ENGINE_DIR, which the agent passes on to the engine with
# the rest of its environment (the agent starts the engine through a
# descriptor, so the file cannot find its own folder). Every run appends one
# JSON line to runs.jsonl there (the table it was asked about, the agent's
# process id and the time), so the harness can count how often each job
# handler ran. When the file kill-in-handler exists in that folder, a run for
# the inventory handler (the only caller of the os_version query) kills the
# agent with SIGKILL right after recording itself: the agent then dies
# between its "job.started" and "job.finished" lines. Answers are fixed rows
# of the shape the agent reads; a shell answers in a millisecond, which keeps
# the harness's rounds short.
set -u
dir=${QUENLOW_CRASH_ENGINE_DIR:-}
for query; do :; done
case ${query:-} in
  *"FROM processes"*) table=processes
    rows='[{"process_count":"123","resident_bytes":"456789"}]' ;;
  *"FROM services"*) table=services
    rows='[{"status":"RUNNING","start_type":"AUTO_START","count":"3"}]' ;;
  *"FROM windows_eventlog"*) table=windows_eventlog rows='[]' ;;
  *"FROM os_version"*) table=os_version
    rows='[{"name":"Debian GNU/Linux","version":"12","platform":"linux","arch":"x86_64"}]' ;;
  *"FROM programs"*) table=programs rows='[{"name":"quenlow-crash","version":"1"}]' ;;
  *) echo "recording engine: unknown query" >&2; exit 64 ;;
esac
case $dir in
  /*) ;;
  *) echo "recording engine: QUENLOW_CRASH_ENGINE_DIR must name a folder" >&2; exit 64 ;;
esac
printf '{"table":"%s","agent_pid":%d,"time_ns":%s}\n' "$table" "$PPID" "$(date +%s%N)" \
  >>"$dir/runs.jsonl"
if [ "$table" = os_version ] && [ -e "$dir/kill-in-handler" ]; then
  kill -KILL "$PPID"
  exit 1
fi
printf '%s\n' "$rows"
