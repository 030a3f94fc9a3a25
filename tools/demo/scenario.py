#!/usr/bin/python3
"""Writes the demo's sync scenario for the development control plane.

The first sync after the baseline carries four signed jobs (three read-only
observations and one mutating verb, which the agent refuses); the next one
delivers the metrics job again, byte for byte (the agent answers with its
stored report and does not run it twice) and asks for a certificate renewal.
Every sync acknowledges all events it carried.

usage: scenario.py OUT_FILE PHASE [SYNCS_SO_FAR]   (PHASE: baseline | jobs)

The control plane answers its N-th sync with the N-th reply of the list, so
the jobs phase starts its list after the syncs that have already happened.
"""

import json
import sys
import time


def main():
    out, phase = sys.argv[1], sys.argv[2]
    earlier = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    if phase == "baseline":
        scenario = {"default": {"acknowledge": "all"}}
    else:
        not_after = int(time.time() * 1000) + 3600 * 1000
        metrics = {"id": "job-demo-metrics", "verb": "metrics.report",
                   "not_after_unix_ms": not_after}
        scenario = {
            "replies": [{"acknowledge": "all"}] * earlier + [
                {"acknowledge": "all",
                 "jobs": [metrics,
                          {"id": "job-demo-inventory", "verb": "inventory.collect"},
                          {"id": "job-demo-snapshot", "verb": "monitoring.snapshot"},
                          {"id": "job-demo-patch", "verb": "patch.apply"}]},
                {"acknowledge": "all", "jobs": [metrics], "renew_certificate": True},
            ],
            "default": {"acknowledge": "all"},
        }
    with open(out, "w", encoding="utf-8") as f:
        json.dump(scenario, f)


if __name__ == "__main__":
    main()
