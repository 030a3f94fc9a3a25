"""The fleet runner's arithmetic: arrivals per second, percentiles, bytes per
sync, CPU per cycle, the event accounting across an outage, and a model of
the cycle's jitter that needs no agents.

Everything here works on what the runner recorded (the control plane's
journal and traffic log, the agents' /proc samples and local logs); nothing
here starts a process.
"""

import bisect
import json
import math
import random
import statistics
import uuid

SYNC_PATH = "/api/v1/agent/sync"
MASK64 = (1 << 64) - 1


# Small statistics.

def percentile(values, fraction):
    """Nearest-rank percentile (fraction in 0..1); None for no values."""
    if not values:
        return None
    ordered = sorted(values)
    rank = max(1, math.ceil(fraction * len(ordered)))
    return ordered[rank - 1]


def mean(values):
    return statistics.fmean(values) if values else None


def per_second(times, start, end):
    """Counts of `times` (seconds) in the whole seconds [start, end)."""
    bins = [0] * max(0, int(math.floor(end - start)))
    for t in times:
        slot = int(math.floor(t - start))
        if 0 <= slot < len(bins):
            bins[slot] += 1
    return bins


def arrival_figures(times, start, end):
    """Mean and peak arrivals per second over [start, end), and their ratio."""
    bins = per_second(times, start, end)
    if not bins:
        return {"seconds": 0, "arrivals": 0}
    total = sum(bins)
    average = total / len(bins)
    peak = max(bins)
    return {"seconds": len(bins), "arrivals": total, "mean_per_s": round(average, 2),
            "peak_per_s": peak,
            "peak_over_mean": round(peak / average, 2) if average else None}


def random_arrivals_peak_over_mean(count, seconds, trials=200, seed=1):
    """The peak/mean that `count` arrivals at independent uniformly random
    moments in `seconds` whole seconds show on average: what binning noise
    alone gives, to read a measured peak/mean against."""
    if count <= 0 or seconds <= 0:
        return None
    rng = random.Random(seed)
    ratios = []
    for _ in range(trials):
        bins = [0] * seconds
        for _ in range(count):
            bins[rng.randrange(seconds)] += 1
        ratios.append(max(bins) / (count / seconds))
    return round(statistics.fmean(ratios), 2)


# The cycle's jitter, as the agent computes it.

def jitter_seed(asset_id):
    """64-bit FNV-1a of the asset identifier's bytes."""
    value = 0xcbf29ce484222325
    for byte in asset_id.encode("utf-8"):
        value ^= byte
        value = (value * 0x100000001b3) & MASK64
    return value


def next_delay(state, interval):
    """One xorshift64 step and the delay it gives: (new state, seconds)."""
    x = state
    x ^= (x << 13) & MASK64
    x ^= x >> 7
    x ^= (x << 17) & MASK64
    j = max(interval // 10, 1)
    base = interval - j if interval > j else 0
    return x, max(base + x % (2 * j + 1), 1)


def model_restart(asset_ids, interval, cycles, cycle_work_s=0.05, start_spread_s=1.0, seed=1,
                  starts=None):
    """Arrival times of a fleet whose agents all start within
    `start_spread_s` seconds (a fleet-wide restart), or each at its time in
    `starts`: the first cycle at once, every later one after the jittered
    delay, each cycle taking `cycle_work_s` before its wait. Returns one
    list of times per agent."""
    rng = random.Random(seed)
    fleet = []
    for number, asset_id in enumerate(asset_ids):
        state = jitter_seed(asset_id)
        t = starts[number] if starts is not None else rng.random() * start_spread_s
        times = [t]
        for _ in range(cycles - 1):
            state, delay = next_delay(state, interval)
            t += cycle_work_s + delay
            times.append(t)
        fleet.append(times)
    return fleet


def restart_cycles(per_agent_times, start, interval, cycles):
    """Per cycle k after a fleet-wide start at `start`: the spread of the
    agents' k-th arrivals (standard deviation and the span of the middle
    90 %), and the peak arrivals per second within [start + k*I,
    start + (k+1)*I) over the mean rate N/I of a settled fleet."""
    agents = len(per_agent_times)
    everything = sorted(t for times in per_agent_times for t in times)
    settled_rate = agents / interval
    rows = []
    for k in range(cycles):
        kth = sorted(times[k] for times in per_agent_times if len(times) > k)
        low, high = start + k * interval, start + (k + 1) * interval
        window = everything[bisect.bisect_left(everything, low):bisect.bisect_left(everything,
                                                                                    high)]
        bins = per_second(window, low, high)
        peak = max(bins) if bins else 0
        rows.append({
            "cycle": k + 1,
            "agents": len(kth),
            "spread_sd_s": round(statistics.pstdev(kth), 2) if len(kth) > 1 else 0.0,
            "spread_90_s": round(percentile(kth, 0.95) - percentile(kth, 0.05), 2) if kth else 0,
            "peak_per_s": peak,
            "peak_over_mean": round(peak / settled_rate, 2) if settled_rate else None,
        })
    return rows


def cycles_until_below(rows, limit=2.0):
    """The first cycle from which every later cycle's peak/mean stays below
    `limit`; None if the last one is not below it."""
    answer = None
    for row in rows:
        if row["peak_over_mean"] is not None and row["peak_over_mean"] < limit:
            if answer is None:
                answer = row["cycle"]
        else:
            answer = None
    return answer


def model(agents, interval, cycles, cycle_work_s=0.05, start_spread_s=1.0, seed=1):
    """The fleet-wide restart of `agents` agents with random asset
    identifiers of the development control plane's form, by the model."""
    rng = random.Random(seed)
    ids = ["asset-" + str(uuid.UUID(int=rng.getrandbits(128), version=4))
           for _ in range(agents)]
    fleet = model_restart(ids, interval, cycles + 2, cycle_work_s, start_spread_s, seed)
    rows = restart_cycles(fleet, 0.0, interval, cycles)
    return {"agents": agents, "interval_seconds": interval, "cycle_work_s": cycle_work_s,
            "start_spread_s": start_spread_s, "cycles": rows,
            "cycles_until_peak_over_mean_below_2": cycles_until_below(rows)}


# Bytes per sync.

def sync_kind(entry):
    """heartbeat, or what the sync carried and was answered with."""
    events = entry.get("events", 0)
    jobs = entry.get("jobs", 0)
    if not events and not jobs:
        return "heartbeat"
    return "events=%d jobs=%d" % (events, jobs)


def bytes_table(traffic, start=None, end=None):
    """Mean bytes per answered sync, by what it carried and by where it
    stood on its connection: the first (with the TLS handshake), the second
    (with the session tickets) or a later one."""
    groups = {}
    for entry in traffic:
        if entry.get("path") != SYNC_PATH or entry.get("status") != 200:
            continue
        t = entry["start_unix_ms"] / 1000
        if (start is not None and t < start) or (end is not None and t >= end):
            continue
        number = entry.get("connection_request")
        if number == 1:
            connection = "new, resumed TLS" if entry.get("tls_resumed") else "new, full TLS"
        else:
            # The server's session tickets go out with the second reply.
            connection = "2nd on connection" if number == 2 else "kept connection"
        groups.setdefault((sync_kind(entry), connection), []).append(entry)
    rows = []
    for (kind, connection), entries in sorted(groups.items()):
        row = {"carried": kind, "connection": connection, "syncs": len(entries)}
        for name in ("request_bytes", "reply_bytes", "wire_in", "wire_out", "segments_in",
                     "segments_out"):
            values = [e[name] for e in entries if e.get(name) is not None]
            if values:
                row[name] = round(mean(values))
        rows.append(row)
    return rows


def latency_figures(traffic, start=None, end=None):
    values = [e["reply_ms"] for e in traffic
              if e.get("path") == SYNC_PATH and e.get("status") == 200
              and (start is None or e["start_unix_ms"] / 1000 >= start)
              and (end is None or e["start_unix_ms"] / 1000 < end)]
    handshakes = [e["handshake_ms"] for e in traffic
                  if e.get("path") == SYNC_PATH and e.get("handshake_ms") is not None
                  and (start is None or e["start_unix_ms"] / 1000 >= start)
                  and (end is None or e["start_unix_ms"] / 1000 < end)]
    figures = {"syncs": len(values)}
    if values:
        figures.update(p50_ms=round(percentile(values, 0.5), 2),
                       p99_ms=round(percentile(values, 0.99), 2),
                       max_ms=round(max(values), 2))
    if handshakes:
        figures.update(handshakes=len(handshakes),
                       handshake_p50_ms=round(percentile(handshakes, 0.5), 2),
                       handshake_p99_ms=round(percentile(handshakes, 0.99), 2))
    return figures


def event_sizes(journal):
    """Mean size of an event as the agent sends it, by kind: (bytes, count)."""
    sizes = {}
    seen = set()
    for entry in journal:
        for event in entry.get("events") or []:
            if event.get("event_id") in seen:
                continue
            seen.add(event.get("event_id"))
            text = json.dumps(event, ensure_ascii=False, separators=(",", ":"))
            sizes.setdefault(event.get("kind"), []).append(len(text.encode("utf-8")))
    return {kind: (round(mean(values)), len(values)) for kind, values in sizes.items()}


# CPU and memory from the /proc samples.

def cpu_between(samples, start, end, ticks_per_second):
    """CPU seconds the agents and the control plane used between the last
    sample at or before `start` and the first at or after `end`, counting
    only processes present in both."""
    before = [s for s in samples if s["t"] <= start]
    after = [s for s in samples if s["t"] >= end]
    if not before or not after:
        return None
    a, b = before[-1], after[0]
    agent_ticks = sum(b["agents"][pid]["ticks"] - a["agents"][pid]["ticks"]
                      for pid in a["agents"] if pid in b["agents"])
    plane_ticks = None
    if a.get("plane") is not None and b.get("plane") is not None and \
            a["plane"]["pid"] == b["plane"]["pid"]:
        plane_ticks = b["plane"]["ticks"] - a["plane"]["ticks"]
    return {"from": a["t"], "to": b["t"], "seconds": round(b["t"] - a["t"], 2),
            "agents": len([pid for pid in a["agents"] if pid in b["agents"]]),
            "agent_cpu_s": agent_ticks / ticks_per_second,
            "plane_cpu_s": None if plane_ticks is None else plane_ticks / ticks_per_second,
            "host_busy": host_busy(a, b)}


def host_busy(a, b):
    """Share of the machine's CPU time that was busy between two samples
    (everyone's work, not only the fleet's)."""
    if "host" not in a or "host" not in b:
        return None
    busy = b["host"]["busy"] - a["host"]["busy"]
    total = b["host"]["total"] - a["host"]["total"]
    return round(busy / total, 3) if total else None


def memory_figures(sample):
    agents = list(sample["agents"].values())
    if not agents:
        return {}
    rss = [a["rss_kib"] for a in agents if a.get("rss_kib") is not None]
    pss = [a["pss_kib"] for a in agents if a.get("pss_kib") is not None]
    private = [a["private_kib"] for a in agents if a.get("private_kib") is not None]
    figures = {"agents": len(agents)}
    if rss:
        figures.update(rss_sum_mib=round(sum(rss) / 1024, 1),
                       rss_mean_mib=round(mean(rss) / 1024, 2),
                       rss_max_mib=round(max(rss) / 1024, 2))
    if pss:
        figures.update(pss_sum_mib=round(sum(pss) / 1024, 1),
                       pss_mean_mib=round(mean(pss) / 1024, 2))
    if private:
        figures.update(private_mean_mib=round(mean(private) / 1024, 2))
    if sample.get("plane"):
        figures["plane_rss_mib"] = round(sample["plane"].get("rss_kib", 0) / 1024, 1)
    return figures


# What the fleet must never do.

def event_accounting(journal, traffic, created=None):
    """Every job the control plane sent must come back as exactly one job
    result, and every event an agent created (sequence numbers 0 to
    `created[asset]` - 1, from its final state) must have arrived. Returns
    the counts and the problems found."""
    answered_syncs = {(e.get("sync"), e.get("asset_id")) for e in traffic
                      if e.get("path") == SYNC_PATH and e.get("status") == 200}
    sent_jobs = {}
    received = {}
    acknowledged = {}
    for entry in journal:
        if entry.get("outcome") != "answered":
            continue
        asset = entry["asset_id"]
        delivered = (entry.get("sync"), asset) in answered_syncs
        for job_id in entry.get("job_ids") or []:
            if delivered:
                sent_jobs[(asset, job_id)] = entry["time_unix_ms"]
        for event in entry.get("events") or []:
            received.setdefault(asset, {}).setdefault(event["event_id"], event)
        for event_id in entry.get("acknowledged_event_ids") or []:
            acknowledged[event_id] = acknowledged.get(event_id, 0) + 1
    results = {}
    kinds = {}
    for asset, events in received.items():
        for event in events.values():
            kinds[event["kind"]] = kinds.get(event["kind"], 0) + 1
            if event["kind"] == "job_result" and isinstance(event.get("body"), dict):
                key = (asset, event["body"].get("job_id"))
                results[key] = results.get(key, 0) + 1
    problems = []
    for key in sorted(sent_jobs):
        if results.get(key, 0) != 1:
            problems.append("job %s of %s came back %d times" % (key[1], key[0],
                                                                 results.get(key, 0)))
    for asset in sorted(set(received) | set(created or {})):
        numbers = {int(event_id.rsplit(":", 1)[1]) for event_id in received.get(asset, {})}
        expected = set(range(created[asset])) if created and asset in created else \
            set(range(min(numbers, default=0), max(numbers, default=-1) + 1))
        missing = sorted(expected - numbers)
        if missing:
            problems.append("%s: events never arrived: sequence numbers %s" % (asset,
                                                                             missing[:10]))
    resent = sum(1 for count in acknowledged.values() if count > 1)
    return {"jobs_sent": len(sent_jobs), "events_received": sum(len(e) for e in
                                                                received.values()),
            "events_by_kind": kinds, "events_acknowledged_more_than_once": resent,
            "problems": problems}
