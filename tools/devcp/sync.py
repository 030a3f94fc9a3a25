"""The development control plane's sync endpoint: it checks the agent's signed
sync request, keeps a journal of what each sync carried, and answers from a
scenario (acknowledgements, signed jobs, a renewal request) or misbehaves on
request.

A scenario is a JSON file, read again for every sync so that a test or a demo
can change it while the control plane runs:

  {"replies": [REPLY, ...],   # the first sync gets the first, and so on
   "first_sync": N,           # or: sync N + 1 gets the first (default 0);
                              # the syncs before it get the default
   "default": REPLY}          # every sync after the list (default: ack all)

  REPLY = {
    "acknowledge": "all" | "none" | {"first": N} | {"ids": [ID, ...]},
    "add_ids": [ID, ...],       # appended to the acknowledgements (never sent)
    "jobs": [JOB, ...],
    "renew_certificate": true,
    "misbehave": ["NAME[=VALUE]", ...],  # as --misbehave, for this reply only
    "close": true               # end the connection after this reply
  }

  JOB = {"redeliver": "ID"}     # the job first sent under this id, again,
                                # byte for byte (same expiry and signature)
  JOB = {                       # every member optional
    "verb": "metrics.report", "payload": VALUE,
    "payload_text": "raw JSON text sent instead of payload (e.g. 1E2 or -0)",
    "id": "job-...", "asset_id": "...(the agent's)", "protocol_version": 1,
    "expires_in_ms": 3600000, "not_after_unix_ms": N,
    "form": "object" | "array",
    "signature": "valid" | "upper" | "corrupt" | "other-domain" | "other-key",
    "signature_hex": "..."      # sent as given
  }

Jobs are signed with the control plane's job-signing key under "QLW-JOB"
over the canonical JSON (canonical_json.py) of their six other members.

The journal is a JSON Lines file: one line per sync request, written as it
is answered, with what the request carried and what the reply said.
"""

import json
import os
import threading
import time

import canonical_json

SYNC_DOMAIN = b"QLW-AGENT-SYNC"
JOB_DOMAIN = b"QLW-JOB"
SYNC_BODY = ["protocol_version", "asset_id", "sent_at_unix_ms", "agent_version", "accept_jobs",
             "heartbeat", "events"]
HEARTBEAT = [("uptime_seconds", 64), ("host_cpu_basis_points", 16),
             ("agent_cpu_basis_points", 16), ("agent_rss_bytes", 64), ("memory_used_bytes", 64),
             ("memory_total_bytes", 64), ("disk_available_bytes", 64), ("disk_total_bytes", 64),
             ("recognizer_state_bytes", 32), ("spool_depth", 32)]
EVENT = ["event_id", "captured_at_unix_ms", "kind", "body"]
EVENT_KINDS = ("finding", "job_result", "agent_notice")
EXACT_LIMIT = 2 ** 53 - 1
MAX_BATCH = 64

MISBEHAVIOURS = {
    "sync-http-status": "reply to sync with this HTTP status",
    "sync-raw": "TEXT, reply to sync with this body (status 200)",
    "sync-set": "FIELD:JSON, replace a member of the sync reply",
    "sync-drop": "FIELD, leave a member out of the sync reply",
    "sync-protocol-version": "N, answer sync with this protocol_version",
    "sync-job-count": "N, fill the sync reply's jobs up to N valid signed jobs",
    "sync-ack-count": "N, acknowledge N IDs: the batch's, then IDs never sent",
    "sync-long-ack": "N, add an acknowledgement of N bytes (146 is one too long)",
    "sync-oversized-body": "N, pad the sync reply to N bytes, with Content-Length",
    "sync-oversized-chunked": "N, pad the sync reply to N bytes, chunked",
    "sync-slow-body": "SECONDS, send the sync reply's headers, then wait before the body",
}


class SyncRefusal(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def now_ms():
    return int(time.time() * 1000)


def is_compact(raw):
    """No white space outside strings. (Number spellings are the agent's
    own; they are judged by value, through the canonical form.)"""
    in_string = escaped = False
    for byte in raw:
        if in_string:
            if escaped:
                escaped = False
            elif byte == 0x5C:
                escaped = True
            elif byte == 0x22:
                in_string = False
        elif byte == 0x22:
            in_string = True
        elif byte in b" \t\r\n":
            return False
    return True


def first_unsafe_number(value):
    """A number the agent must never sign: beyond 2^53 - 1 when integral."""
    pending = [value]
    while pending:
        item = pending.pop()
        if isinstance(item, bool) or item is None or isinstance(item, str):
            continue
        if isinstance(item, int):
            if abs(item) > EXACT_LIMIT:
                return item
        elif isinstance(item, float):
            if item != item or item in (float("inf"), float("-inf")):
                return item
            if item.is_integer() and abs(item) > EXACT_LIMIT:
                return item
        elif isinstance(item, list):
            pending.extend(item)
        elif isinstance(item, dict):
            pending.extend(item.values())
    return None


def is_unsigned(value, bits):
    return isinstance(value, int) and not isinstance(value, bool) and 0 <= value < 2 ** bits


def check_request(envelope, raw, agent_public_key_hex, asset_id, verify):
    """The checks of a sync request, in order; returns the body."""
    if not isinstance(envelope, dict) or list(envelope) != ["body", "agent_signature_hex"]:
        raise SyncRefusal(400, "envelope members must be body, agent_signature_hex")
    if not is_compact(raw):
        raise SyncRefusal(400, "envelope is not compact JSON")
    body = envelope["body"]
    if not isinstance(body, dict) or list(body) != SYNC_BODY:
        raise SyncRefusal(400, "body members must be %s in that order" % ", ".join(SYNC_BODY))
    signature_hex = envelope["agent_signature_hex"]
    if (not isinstance(signature_hex, str) or len(signature_hex) != 128
            or signature_hex != signature_hex.lower()):
        raise SyncRefusal(400, "signature must be 128 lower-case hexadecimal digits")
    if first_unsafe_number(body) is not None:
        raise SyncRefusal(400, "signed body holds a number outside the exact range")
    verify(SYNC_DOMAIN, body, bytes.fromhex(signature_hex), agent_public_key_hex)

    if body["protocol_version"] != 1:
        raise SyncRefusal(400, "unsupported protocol version")
    if body["asset_id"] != asset_id:
        raise SyncRefusal(403, "asset_id is not the one of the client certificate")
    if body["agent_version"] != "0.1.0":
        raise SyncRefusal(400, "agent_version must be 0.1.0")
    if not isinstance(body["accept_jobs"], bool):
        raise SyncRefusal(400, "accept_jobs must be a boolean")
    if not is_unsigned(body["sent_at_unix_ms"], 63):
        raise SyncRefusal(400, "sent_at_unix_ms must be a time")
    heartbeat = body["heartbeat"]
    if not isinstance(heartbeat, dict) or list(heartbeat) != [name for name, _ in HEARTBEAT]:
        raise SyncRefusal(400, "heartbeat members must be %s in that order"
                          % ", ".join(name for name, _ in HEARTBEAT))
    for name, bits in HEARTBEAT:
        if not is_unsigned(heartbeat[name], bits):
            raise SyncRefusal(400, "heartbeat %s must be an unsigned %d-bit integer" % (name, bits))
    events = body["events"]
    if not isinstance(events, list) or len(events) > MAX_BATCH:
        raise SyncRefusal(400, "events must be a list of at most 64")
    previous = -1
    for event in events:
        if not isinstance(event, dict) or list(event) != EVENT:
            raise SyncRefusal(400, "event members must be %s in that order" % ", ".join(EVENT))
        event_id = event["event_id"]
        prefix = asset_id + ":"
        digits = event_id[len(prefix):] if isinstance(event_id, str) else ""
        if (not isinstance(event_id, str) or not event_id.startswith(prefix) or len(digits) < 16
                or not digits.isascii() or not digits.isdigit() or len(event_id) > 145):
            raise SyncRefusal(400, "event ID %r is not asset_id, ':' and a sequence" % event_id)
        if int(digits) <= previous:
            raise SyncRefusal(400, "event IDs are not in queue order at %s" % event_id)
        previous = int(digits)
        if not isinstance(event["captured_at_unix_ms"], int) or isinstance(
                event["captured_at_unix_ms"], bool):
            raise SyncRefusal(400, "captured_at_unix_ms must be an integer")
        if event["kind"] not in EVENT_KINDS:
            raise SyncRefusal(400, "event kind must be one of %s" % ", ".join(EVENT_KINDS))
    return body


def parse_plan(items, known):
    plan = {}
    for item in items:
        name, _, value = item.partition("=")
        if name not in known:
            raise ValueError("unknown misbehaviour %s" % name)
        plan.setdefault(name, []).append(value)
    return plan


class Scenario:
    """The replies, read from the scenario file (if any) for every sync."""

    def __init__(self, path):
        self.path = path

    def reply_for(self, index):
        if not self.path:
            return {"acknowledge": "all"}
        with open(self.path, encoding="utf-8") as f:
            scenario = json.load(f)
        replies = scenario.get("replies", [])
        position = index - int(scenario.get("first_sync", 0))
        if 0 <= position < len(replies):
            return replies[position]
        return scenario.get("default", {"acknowledge": "all"})


class SyncEndpoint:
    def __init__(self, job_key, scenario_path, journal_path, misbehaviours, verify,
                 job_id_prefix=""):
        self.job_key = job_key
        self.job_id_prefix = job_id_prefix
        self.scenario = Scenario(scenario_path)
        self.journal_path = journal_path
        self.misbehave = misbehaviours
        self.verify = verify
        self.count = 0
        self.job_count = 0
        # Job id -> (job, its scenario entry) as first sent, for byte-for-byte redelivery.
        self.sent_jobs = {}
        self.lock = threading.Lock()

    def next_index(self):
        with self.lock:
            index = self.count
            self.count += 1
            return index

    def journal(self, entry):
        if not self.journal_path:
            return
        with self.lock, open(self.journal_path, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")
            out.flush()

    # Jobs.

    def job_for(self, asked, asset_id, index):
        """A job as the scenario asks: signed now, or an earlier one again."""
        if "redeliver" in asked:
            with self.lock:
                earlier = self.sent_jobs.get(asked["redeliver"])
            if earlier is None:
                raise SyncRefusal(500, "scenario: no job %r was sent before" % asked["redeliver"])
            return dict(earlier[0]), earlier[1]
        job = self.sign_job(asked, asset_id, index)
        with self.lock:
            self.sent_jobs.setdefault(job["id"], (dict(job), asked))
        return job, asked

    def sign_job(self, asked, asset_id, index):
        with self.lock:
            self.job_count += 1
            number = self.job_count
        job = {
            "protocol_version": asked.get("protocol_version", 1),
            "id": asked.get("id", "job-%s%d-%d" % (self.job_id_prefix, index + 1, number)),
            "asset_id": asked.get("asset_id", asset_id),
            "verb": asked.get("verb", "metrics.report"),
            "payload": json.loads(asked["payload_text"]) if "payload_text" in asked
            else asked.get("payload", {}),
            "not_after_unix_ms": asked.get("not_after_unix_ms",
                                          now_ms() + asked.get("expires_in_ms", 3600000)),
        }
        kind = asked.get("signature", "valid")
        if kind == "other-key":
            from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
            key = Ed25519PrivateKey.generate()
        else:
            key = self.job_key
        domain = SYNC_DOMAIN if kind == "other-domain" else JOB_DOMAIN
        signature = bytearray(key.sign(domain + b"\x00" + canonical_json.encode_bytes(job)))
        if kind == "corrupt":
            signature[0] ^= 1
        signature_hex = signature.hex()
        if kind == "upper":
            signature_hex = signature_hex.upper()
        job["signature_hex"] = asked.get("signature_hex", signature_hex)
        return job

    # Replies.

    def answer(self, body, index, asked=None):
        """The reply record and its misbehaviour plan for this sync."""
        if asked is None:
            asked = self.scenario.reply_for(index)
        plan = {name: list(values) for name, values in self.misbehave.items()}
        for name, values in parse_plan(asked.get("misbehave", []), MISBEHAVIOURS).items():
            plan[name] = values
        batch = [event["event_id"] for event in body["events"]]

        acknowledge = asked.get("acknowledge", "all")
        if acknowledge == "all":
            acks = list(batch)
        elif acknowledge == "none":
            acks = []
        elif isinstance(acknowledge, dict) and "first" in acknowledge:
            acks = batch[:int(acknowledge["first"])]
        elif isinstance(acknowledge, dict) and "ids" in acknowledge:
            acks = list(acknowledge["ids"])
        else:
            raise SyncRefusal(500, "scenario: unknown acknowledge %r" % (acknowledge,))
        acks += asked.get("add_ids", [])
        if "sync-ack-count" in plan:
            wanted = int(plan["sync-ack-count"][-1])
            made_up = ["%s:never-sent-%d" % (body["asset_id"], i) for i in range(wanted)]
            acks = (batch + made_up)[:wanted]
        if "sync-long-ack" in plan:
            length = int(plan["sync-long-ack"][-1])
            prefix = body["asset_id"] + ":"
            acks.append(prefix + "9" * max(0, length - len(prefix)) if length > len(prefix)
                        else "9" * length)

        specs = list(asked.get("jobs", []))
        if "sync-job-count" in plan:
            wanted = int(plan["sync-job-count"][-1])
            specs += [{"verb": "metrics.report"}] * max(0, wanted - len(specs))
        jobs = [self.job_for(job_spec, body["asset_id"], index) for job_spec in specs]

        version = int(plan["sync-protocol-version"][-1]) if "sync-protocol-version" in plan else 1
        reply = {"protocol_version": version, "acknowledged_event_ids": acks,
                 "jobs": [job for job, _ in jobs],
                 "renew_certificate": bool(asked.get("renew_certificate", False)),
                 "devcp_sync": index + 1}
        for edit in plan.get("sync-set", []):
            name, _, value = edit.partition(":")
            reply[name] = json.loads(value)
        for name in plan.get("sync-drop", []):
            reply.pop(name, None)
        return reply, jobs, plan

    @staticmethod
    def render(reply, jobs):
        """Compact JSON; jobs in array form, and payloads given as raw text,
        are spliced in as written."""
        raw_parts = {}
        rendered_jobs = []
        for position, (job, job_spec) in enumerate(jobs):
            job = dict(job)
            if "payload_text" in job_spec:
                marker = "\u0000payload-%d\u0000" % position
                raw_parts[json.dumps(marker)] = job_spec["payload_text"]
                job["payload"] = marker
            if job_spec.get("form") == "array":
                job = [job["protocol_version"], job["id"], job["asset_id"], job["verb"],
                       job["payload"], job["not_after_unix_ms"], job["signature_hex"]]
            rendered_jobs.append(job)
        if "jobs" in reply and reply["jobs"] is not None and len(reply["jobs"]) == len(jobs):
            reply = dict(reply, jobs=rendered_jobs)
        text = json.dumps(reply, ensure_ascii=False, separators=(",", ":"))
        for marker, raw in raw_parts.items():
            text = text.replace(marker, raw)
        return text.encode("utf-8")

    def handle(self, raw, envelope, enrollment, facts=None):
        """Returns (status, body bytes, send options). `facts`, when given,
        receives the sync's number, asset and event count for the traffic
        log."""
        index = self.next_index()
        entry = {"sync": index + 1, "time_unix_ms": now_ms()}
        if facts is not None:
            facts.update(sync=index + 1, asset_id=enrollment.get("asset_id"))
        try:
            body = check_request(envelope, raw, enrollment["agent_public_key_hex"],
                                 enrollment["asset_id"], self.verify)
        except SyncRefusal as refusal:
            entry["outcome"] = "refused %d: %s" % (refusal.status, refusal.message)
            self.journal(entry)
            raise
        if facts is not None:
            facts["events"] = len(body["events"])
        entry.update({"asset_id": body["asset_id"], "sent_at_unix_ms": body["sent_at_unix_ms"],
                      "accept_jobs": body["accept_jobs"], "heartbeat": body["heartbeat"],
                      "event_ids": [event["event_id"] for event in body["events"]],
                      "events": body["events"]})
        try:
            asked = self.scenario.reply_for(index)
            reply, jobs, plan = self.answer(body, index, asked)
        except SyncRefusal as refusal:
            entry["outcome"] = "refused %d: %s" % (refusal.status, refusal.message)
            self.journal(entry)
            raise
        entry["misbehave"] = sorted(plan)
        if "sync-http-status" in plan:
            status = int(plan["sync-http-status"][-1])
            entry["outcome"] = "http status %d" % status
            self.journal(entry)
            raise SyncRefusal(status, "told to refuse")
        if "sync-raw" in plan:
            data = plan["sync-raw"][-1].encode("utf-8")
        else:
            data = self.render(reply, jobs)
        options = {}
        for name, chunked in (("sync-oversized-body", False), ("sync-oversized-chunked", True)):
            if name in plan:
                size = int(plan[name][-1])
                data = data + b" " * max(0, size - len(data))
                options["chunked"] = chunked
        if "sync-slow-body" in plan:
            options["pause"] = float(plan["sync-slow-body"][-1])
        if asked.get("close"):
            options["close"] = True
        if facts is not None:
            facts["jobs"] = len(jobs)
        entry.update({"outcome": "answered",
                      "acknowledged_event_ids": reply.get("acknowledged_event_ids"),
                      "job_ids": [job["id"] for job, _ in jobs],
                      "jobs": [job for job, _ in jobs],
                      "renew_certificate": reply.get("renew_certificate"),
                      "reply_bytes": len(data)})
        self.journal(entry)
        return 200, data, options


def load_enrollments(folder):
    path = os.path.join(folder, "enrollments.json")
    if not os.path.exists(path):
        return {}
    with open(path, encoding="utf-8") as f:
        return {int(serial): enrollment for serial, enrollment in json.load(f).items()}


def save_enrollments(folder, enrollments):
    path = os.path.join(folder, "enrollments.json")
    with open(path + ".tmp", "w", encoding="utf-8") as out:
        json.dump({str(serial): enrollment for serial, enrollment in enrollments.items()}, out)
    os.replace(path + ".tmp", path)
