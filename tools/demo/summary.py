#!/usr/bin/python3
"""Prints the development control plane's journal and the agent's local
action log, readable at a glance.

usage: summary.py JOURNAL LOG
       summary.py --load JOURNAL FIRST_SYNC LAST_SYNC
The second form reports the syncs of the cycles under load: the CPU and
memory use their heartbeats carried, next to the range of the syncs before,
and the findings the load raised.
"""

import json
import sys

# The recognizer's default: a finding at 3.5 usual deviations, "critical" at
# twice that.
THRESHOLD = 3.5


def read_journal(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def quiet(sync):
    return (not sync.get("events") and not sync.get("job_ids")
            and not sync.get("renew_certificate") and sync.get("outcome") == "answered")


def near_constant(body):
    """How far the value moved and the usual deviation of its window, when
    the move is tiny next to the value (below 1 %) and yet raised a finding."""
    value, expected, deviation = body.get("value"), body.get("expected"), body.get("deviation")
    if not all(isinstance(x, (int, float)) for x in (value, expected, deviation)):
        return None
    moved = abs(value - expected)
    if deviation <= 0 or moved >= 0.01 * max(abs(value), abs(expected), 1e-9):
        return None
    return moved, moved / deviation


def print_finding(body, indent="         "):
    print("%sfinding  %s (%s)" % (indent, body.get("reason"), body.get("severity")))
    tiny = near_constant(body)
    if tiny:
        print("%s         near-constant signal: it moved by only %.2g; its window's usual"
              " deviation is %.2g (see the note below)" % (indent, tiny[0], tiny[1]))
    return tiny is not None


NOTE = """   Note: the recognizer scores a value by how many usual deviations of its window
   (the running mean absolute deviation x 1.4826) it lies from the window's normal:
   from %.1f it is a finding, from %.1f "critical". A signal that barely changes,
   such as the share of a disk in use, has a usual deviation near zero, so a
   change in the second decimal already spans many of them. Such a finding is
   the formula at work on a near-constant signal, not a large change.""" % (
    THRESHOLD, 2 * THRESHOLD)


def journal(path):
    print("== what the control plane received and answered, sync by sync")
    syncs = read_journal(path)
    run = []
    explained = False
    for sync in syncs + [None]:
        if sync is not None and quiet(sync):
            run.append(sync["sync"])
            continue
        if run:
            print("sync %-7s nothing to report; answered" % (
                "%d-%d" % (run[0], run[-1]) if len(run) > 1 else run[0]))
            run = []
        if sync is not None:
            explained = print_sync(sync) or explained
    if explained:
        print(NOTE)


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
    explained = False
    for event in events:
        body = event["body"]
        if event["kind"] == "finding":
            explained = print_finding(body) or explained
        elif event["kind"] == "job_result":
            print("         job_result %-20s %-9s %s%s" % (
                body.get("job_id"), body.get("status"), body.get("reason", ""),
                " (duplicate: stored report, not run again)" if body.get("duplicate") else ""))
    return explained


def percent(sync, member):
    heartbeat = sync.get("heartbeat") or {}
    if member == "cpu":
        return heartbeat.get("host_cpu_basis_points", 0) / 100.0
    total = heartbeat.get("memory_total_bytes") or 0
    return 100.0 * heartbeat.get("memory_used_bytes", 0) / total if total else 0.0


def load(path, first, last):
    syncs = read_journal(path)
    before = [s for s in syncs if s["sync"] < first]
    loaded = [s for s in syncs if first <= s["sync"] <= last]
    for member, label in (("cpu", "CPU use"), ("memory", "memory in use")):
        usual = [percent(s, member) for s in before]
        print("   %-13s  baseline %5.1f..%5.1f %%, under load %s" % (
            label, min(usual, default=0), max(usual, default=0),
            ", ".join("%.1f %%" % percent(s, member) for s in loaded)))
    signals = set()
    explained = False
    for sync in loaded:
        for event in sync.get("events", []):
            if event["kind"] == "finding":
                signals.add(event["body"].get("signal"))
                explained = print_finding(event["body"], indent="   ") or explained
    if "cpu" not in signals:
        usual = max((percent(s, "cpu") for s in before), default=0)
        if min((percent(s, "cpu") for s in loaded), default=0) - usual < 10:
            print("   No CPU finding: something else kept the machine about as busy during"
                  " the baseline.")
        else:
            print("   No CPU finding: CPU use varied too much during the baseline for this"
                  " load to stand out.")
    if explained:
        print(NOTE)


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
    if sys.argv[1] == "--load":
        load(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        journal(sys.argv[1])
        cycles(sys.argv[2])
