"""What one round asks of the control plane and where it kills the agent.

The control plane's reply to the round's first sync acknowledges all, none
or part of the batch, carries fresh signed jobs and jobs sent before (byte
for byte), and sometimes asks for a new certificate. At most one
inventory job travels in a reply, so that every run of the inventory
handler that the query engine records belongs to exactly one job.
"""

READ_ONLY_OTHERS = ["metrics.report", "service.status", "monitoring.snapshot",
                    "security.status"]
# How long a job stays valid by default: short enough that the replay ledger
# (512 entries) never fills during a long run, long enough for redeliveries.
JOB_LIFETIME_MS = 300000

# Kill points and their weights. "once" lets the agent finish its cycle.
STRATEGIES = [("once", 10), ("timer", 20), ("action", 18), ("commit", 18), ("reply", 10),
              ("handler", 12), ("renewal", 12)]


def weighted(rng, choices):
    total = sum(weight for _, weight in choices)
    pick = rng.uniform(0, total)
    for value, weight in choices:
        pick -= weight
        if pick <= 0:
            return value
    return choices[-1][0]


class JobBook:
    """Every job the control plane has sent: its verb and expiry. Only these
    can be delivered again."""

    def __init__(self):
        self.jobs = {}  # id -> {"verb", "expires_at"}

    def add(self, job_id, verb, expires_at):
        self.jobs.setdefault(job_id, {"verb": verb, "expires_at": expires_at})

    def live(self, now_ms, verb=None):
        return sorted(job_id for job_id, job in self.jobs.items()
                      if job["expires_at"] > now_ms and (verb is None or job["verb"] == verb))

    def expired(self, now_ms):
        """Expired jobs other than inventory ones (which stay one a reply)."""
        return sorted(job_id for job_id, job in self.jobs.items()
                      if job["expires_at"] < now_ms and job["verb"] != "inventory.collect")


def expected_actions(jobs, book, ledger, now_ms, renewal):
    """The log actions this reply can lead to, so that a kill at an action
    is planned only where the cycle can reach it."""
    actions = ["runtime.started", "collection.completed", "transport.sync_succeeded"]
    for job in jobs:
        job_id = job.get("redeliver", job.get("id"))
        known = book.jobs.get(job_id)
        entry = ledger.get(job_id)
        if known is not None and known["expires_at"] < now_ms:
            actions.append("job.refused")
        elif entry is not None and entry["state"]["state"] == "started":
            actions.append("job.recovered_unknown")
        elif entry is not None:
            actions.append("job.duplicate")
        elif job.get("verb") == "patch.apply":
            actions.append("job.refused")
        else:
            actions += ["job.started", "job.finished"]
    if renewal:
        actions.append("transport.certificate_renewed")
    return sorted(set(actions))


def plan_round(rng, round_number, seed, book, queued_ids, ledger, now_ms,
               lifetime_ms=JOB_LIFETIME_MS):
    """The reply for the round's first sync and the kill point."""
    started_ids = sorted(job_id for job_id, entry in ledger.items()
                         if entry["state"]["state"] == "started")
    strategy = weighted(rng, STRATEGIES)
    reply = {}

    ack = weighted(rng, [("all", 50), ("none", 20), ("first", 15), ("ids", 15)])
    batch = queued_ids[:64]
    if ack == "first":
        reply["acknowledge"] = {"first": rng.randint(0, max(0, len(batch)))}
    elif ack == "ids":
        reply["acknowledge"] = {"ids": [i for i in batch if rng.random() < 0.5]}
    else:
        reply["acknowledge"] = ack

    jobs = []
    fresh = 0

    def fresh_job(verb):
        nonlocal fresh
        fresh += 1
        job_id = "crash-%d-r%d-%d" % (seed, round_number, fresh)
        return {"id": job_id, "verb": verb, "expires_in_ms": lifetime_ms}

    live_started = [job_id for job_id in started_ids if job_id in book.jobs]
    inventory_again = [j for j in book.live(now_ms, "inventory.collect")]
    # One inventory job at most: a started one again (its handler must not
    # run), another earlier one, or a fresh one.
    wants_inventory = strategy == "handler" or rng.random() < 0.6
    if wants_inventory:
        started_inventory = [j for j in live_started
                             if book.jobs[j]["verb"] == "inventory.collect"]
        if strategy != "handler" and started_inventory and rng.random() < 0.7:
            jobs.append({"redeliver": rng.choice(started_inventory)})
        elif strategy != "handler" and inventory_again and rng.random() < 0.4:
            jobs.append({"redeliver": rng.choice(inventory_again)})
        else:
            jobs.append(fresh_job("inventory.collect"))
    others = [j for j in book.live(now_ms) if book.jobs[j]["verb"] != "inventory.collect"]
    expired = book.expired(now_ms)
    for _ in range(rng.randint(0, 2)):
        if expired and rng.random() < 0.1:
            jobs.append({"redeliver": rng.choice(expired)})  # refused as expired
        elif others and rng.random() < 0.4:
            jobs.append({"redeliver": rng.choice(others)})
        elif rng.random() < 0.15:
            jobs.append(fresh_job("patch.apply"))
        else:
            jobs.append(fresh_job(rng.choice(READ_ONLY_OTHERS)))
    rng.shuffle(jobs)
    reply["jobs"] = jobs

    if strategy == "renewal" or rng.random() < 0.1:
        reply["renew_certificate"] = True

    kill = {"strategy": strategy}
    if strategy == "timer":
        # The first cycle spends its first second measuring CPU use.
        kill["after_s"] = rng.uniform(0.0, 2.2)
    elif strategy == "action":
        kill["action"] = rng.choice(expected_actions(jobs, book, ledger, now_ms,
                                                     reply.get("renew_certificate")))
        kill["delay_s"] = rng.choice([0.0, 0.0, rng.uniform(0.0, 0.01)])
    elif strategy == "commit":
        kill["commit"] = rng.randint(1, 6)
        kill["at"] = rng.choice(["created", "renamed"])
        kill["delay_s"] = rng.choice([0.0, rng.uniform(0.0, 0.002)])
    elif strategy in ("reply", "renewal"):
        # Shortly after the control plane answered: while the agent reads
        # the reply, removes the acknowledged events, installs a certificate.
        kill["delay_s"] = rng.uniform(0.0, 0.03)
    return reply, kill
