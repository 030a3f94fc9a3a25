#!/usr/bin/python3
"""Prints the development control plane's journal and the agent's local
action log, readable at a glance.

usage: summary.py JOURNAL LOG
"""

import json
import sys


def quiet(sync):
    return (not sync.get("events") and not sync.get("job_ids")
            and not sync.get("renew_certificate") and sync.get("outcome") == "answered")


def journal(path):
    print("== what the control plane received and answered, sync by sync")
    with open(path, encoding="utf-8") as f:
        syncs = [json.loads(line) for line in f]
    run = []
    for sync in syncs + [None]:
        if sync is not None and quiet(sync):
            run.append(sync["sync"])
            continue
        if run:
            print("sync %-7s nothing to report; answered" % (
                "%d-%d" % (run[0], run[-1]) if len(run) > 1 else run[0]))
            run = []
        if sync is not None:
            print_sync(sync)


def print_sync(sync):
    events = sync.get("events", [])
    kinds = {}
    for event in events:
        kinds[event["kind"]] = kinds.get(event["kind"], 0) + 1
    carried = ", ".join("%d %s" % (n, kind) for kind, n in sorted(kinds.items())) or "no events"
    print("sync %-3d accept_jobs=%-5s %s -> %s; acknowledged %d; jobs %s%s" % (
        sync["sync"], str(sync.get("accept_jobs")).lower(), carried,
        sync.get("outcome"), len(sync.get("acknowledged_event_ids") or []),
        ", ".join(sync.get("job_ids") or []) or "none",
        "; renew_certificate" if sync.get("renew_certificate") else ""))
    for event in events:
        body = event["body"]
        if event["kind"] == "finding":
            print("         finding  %s" % body.get("reason"))
        elif event["kind"] == "job_result":
            print("         job_result %-20s %-9s %s%s" % (
                body.get("job_id"), body.get("status"), body.get("reason", ""),
                " (duplicate: stored report, not run again)" if body.get("duplicate") else ""))


def cycles(path):
    print("== one line per cycle of the agent (from its local action log)")
    lines = []
    cycle = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = dict(part.split("=", 1) for part in line.split() if "=" in part)
            action = fields.get("action", "?")
            if action in ("runtime.started", "runtime.stopped", "enrollment.completed"):
                continue
            if action in ("collection.completed", "state.commit_failed") and cycle:
                lines.append(" ".join(cycle))
                cycle = []
            cycle.append(action.split(".", 1)[1] if action.startswith(("collection.", "transport."))
                         else action)
    if cycle:
        lines.append(" ".join(cycle))
    # Repeated lines once, with their count.
    previous, count = None, 0
    for line in lines + [None]:
        if line == previous:
            count += 1
            continue
        if previous is not None:
            print("  %s%s" % (previous, "   (x%d)" % count if count > 1 else ""))
        previous, count = line, 1


if __name__ == "__main__":
    journal(sys.argv[1])
    cycles(sys.argv[2])
