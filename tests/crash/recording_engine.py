#!/usr/bin/python3 -I
"""Query engine stand-in for the crash harness.

The harness approves this file by its SHA-256 and names a folder of its own
in QUENLOW_CRASH_ENGINE_DIR, which the agent passes on to the engine with the
rest of its environment (the agent starts the engine through a descriptor, so
the file cannot find its own folder). Every run appends one JSON line to
runs.jsonl there (the table it was asked about, the agent's process id and
the time), so the harness can count how often each job handler ran. When the
file kill-in-handler exists in that folder, a run for the inventory handler
(the only caller of the os_version query) kills the agent with SIGKILL
right after recording itself: the agent then dies between its "job.started"
and "job.finished" lines. Answers are fixed rows of the shape the agent
reads, so that a run costs only the start of Python.
"""

import json
import os
import signal
import sys
import time

HERE = os.environ.get("QUENLOW_CRASH_ENGINE_DIR", "")
ANSWERS = {
    "processes": [{"process_count": "123", "resident_bytes": "456789"}],
    "services": [{"status": "RUNNING", "start_type": "AUTO_START", "count": "3"}],
    "windows_eventlog": [],
    "os_version": [{"name": "Debian GNU/Linux", "version": "12", "platform": "linux",
                    "arch": "x86_64"}],
    "programs": [{"name": "quenlow-crash", "version": "1"}],
}


def table_of(query):
    words = query.replace(";", " ").split()
    for position, word in enumerate(words[:-1]):
        if word.upper() == "FROM":
            return words[position + 1]
    return None


def main(arguments):
    table = table_of(arguments[-1]) if arguments else None
    if table not in ANSWERS or not os.path.isabs(HERE):
        sys.stderr.write("recording engine: unknown query or no QUENLOW_CRASH_ENGINE_DIR\n")
        return 64
    record = {"table": table, "agent_pid": os.getppid(), "time_ns": time.time_ns()}
    with open(os.path.join(HERE, "runs.jsonl"), "a", encoding="utf-8") as out:
        out.write(json.dumps(record) + "\n")
    if table == "os_version" and os.path.exists(os.path.join(HERE, "kill-in-handler")):
        os.kill(os.getppid(), signal.SIGKILL)
        return 1
    sys.stdout.write(json.dumps(ANSWERS[table], separators=(",", ":")) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
