#!/usr/bin/python3
"""The crash harness's checks find each kind of broken promise: a small,
consistent set of round files passes, and each case breaks one promise the
way a faulty agent would and must be reported (exit 77, a skip, without
python3-cryptography)."""

import copy
import datetime
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
try:
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import NameOID
except ImportError:
    print("python3-cryptography is not available")
    sys.exit(77)
import crash_checks  # noqa: E402
import crash_plan  # noqa: E402

ASSET = "asset-1"


def pem_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption()).decode()


def certificate(subject_key, issuer_key, name):
    now = datetime.datetime(2026, 1, 1)
    return (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
            .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "ca")]))
            .public_key(subject_key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=9))
            .sign(issuer_key, hashes.SHA256()))


CA_KEY = ec.generate_private_key(ec.SECP256R1())
CA = certificate(CA_KEY, CA_KEY, "ca")
CLIENT_KEY = ec.generate_private_key(ec.SECP256R1())
CLIENT_CERTIFICATE = certificate(CLIENT_KEY, CA_KEY, ASSET)
CLIENT_PEM = CLIENT_CERTIFICATE.public_bytes(serialization.Encoding.PEM).decode()
CLIENT_SERIAL = "%x" % CLIENT_CERTIFICATE.serial_number


def event_id(sequence):
    return "%s:%016d" % (ASSET, sequence)


def event(sequence, body=None):
    return {"event_id": event_id(sequence), "captured_at_unix_ms": 5, "kind": "finding",
            "body": body if body is not None else {"n": sequence}}


def report(sequence, job_id, status, reason=None, duplicate=False):
    body = {"job_id": job_id, "status": status, "duplicate": duplicate,
            "local_log_recorded": True}
    if reason:
        body["reason"] = reason
    return {"event_id": event_id(sequence), "captured_at_unix_ms": 5, "kind": "job_result",
            "body": body}


def base_state(generation):
    return {"generation": generation, "protocol_version": 1, "asset_id": ASSET,
            "client_certificate_chain_pem": CLIENT_PEM,
            "client_private_key_pem": pem_key(CLIENT_KEY), "max_seen_unix_ms": 10,
            "next_event_sequence": 0, "pending_events": [], "job_ledger": {},
            "pending_renewal": None}


def log_line(action, job_id="-"):
    return ("at_unix_ms=1 action=%s asset_id=%s job_id=%s verb=- outcome=executing reason=-\n"
            % (action, ASSET, job_id))


class Rounds:
    """Writes one round's files the way the agent and the control plane
    would, then runs the checks."""

    def __init__(self, folder):
        self.folder = folder
        self.state_dir = os.path.join(folder, "state")
        os.makedirs(self.state_dir)
        self.paths = {name: os.path.join(folder, name)
                      for name in ("journal.jsonl", "requests.jsonl", "runs.jsonl", "ca.pem")}
        with open(self.paths["ca.pem"], "wb") as out:
            out.write(CA.public_bytes(serialization.Encoding.PEM))
        self.status_failure = None
        self.status_override = None
        self.state = None
        self.syncs = 0
        self.checker = crash_checks.Checker(
            self.read_status, self.state_dir, self.paths["journal.jsonl"],
            self.paths["requests.jsonl"], self.paths["runs.jsonl"], self.paths["ca.pem"],
            crash_plan.JobBook())

    def read_status(self):
        if self.status_failure:
            raise crash_checks.StatusFailed(self.status_failure)
        if self.status_override:
            return self.status_override
        return {"pending_events": len(self.state["pending_events"]),
                "known_jobs": len(self.state["job_ledger"])}

    def append(self, name, text):
        with open(os.path.join(self.folder, name), "a", encoding="utf-8") as out:
            out.write(text)

    def write_state(self, state, name=None):
        self.state = state
        name = name or ("state-a.json" if state["generation"] % 2 == 0 else "state-b.json")
        with open(os.path.join(self.state_dir, name), "w", encoding="utf-8") as out:
            json.dump(state, out)

    def sync(self, at_ms, events=(), acknowledged=(), jobs=(), serial=CLIENT_SERIAL):
        self.syncs += 1
        entry = {"sync": self.syncs, "time_unix_ms": at_ms, "outcome": "answered",
                 "event_ids": [e["event_id"] for e in events], "events": list(events),
                 "acknowledged_event_ids": list(acknowledged),
                 "jobs": [{"id": j, "verb": verb, "not_after_unix_ms": at_ms + 1000}
                          for j, verb in jobs]}
        self.append("journal.jsonl", json.dumps(entry) + "\n")
        self.append("requests.jsonl", json.dumps({"path": "/api/v1/agent/sync",
                                                  "outcome": "synced",
                                                  "client_certificate_serial": serial}) + "\n")

    def handler_run(self, at_ms, table="os_version"):
        self.append("runs.jsonl", json.dumps({"table": table, "agent_pid": 1,
                                              "time_ns": at_ms * 1000000 + 5}) + "\n")

    def log(self, text):
        with open(os.path.join(self.state_dir, "quenlow.log"), "a", encoding="utf-8") as out:
            out.write(text)

    def check(self):
        return self.checker.check_round()[1]


def good_first_round(rounds):
    """Two events queued and sent, the first acknowledged; an inventory job
    started (log line and ledger) and run once."""
    state = base_state(3)
    state["next_event_sequence"] = 2
    state["pending_events"] = [event(1)]
    state["job_ledger"] = {"job-1": {"signature_hex": "00", "not_after_unix_ms": 99,
                                     "state": {"state": "started", "started_at_unix_ms": 9}}}
    rounds.log(log_line("runtime.started") + log_line("job.started", "job-1"))
    rounds.sync(1000, events=[event(0), event(1)], acknowledged=[event_id(0)],
                jobs=[("job-1", "inventory.collect")])
    rounds.handler_run(1001)
    rounds.write_state(state)
    return state


def second_round(rounds, state, change=None):
    state = copy.deepcopy(state)
    state["generation"] += 1
    if change:
        change(rounds, state)
    rounds.write_state(state)


def case_good(rounds, state):
    """The started job answered as unknown, a finished one as stored."""
    def change(r, s):
        unknown = report(2, "job-1", "failed", "execution_state_unknown", duplicate=True)
        r.sync(2000, events=[event(1), unknown], acknowledged=[event_id(1), event_id(2)],
               jobs=[("job-1", "inventory.collect")])
        s["next_event_sequence"] = 5
        s["job_ledger"]["job-3"] = {"signature_hex": "01", "not_after_unix_ms": 99, "state": {
            "state": "finished", "report": {"job_id": "job-3", "status": "failed",
                                            "reason": "handler_failed", "duplicate": False,
                                            "local_log_recorded": True}}}
        s["pending_events"] = [report(3, "job-3", "failed", "handler_failed"),
                               report(4, "job-3", "failed", "handler_failed", duplicate=True)]
    second_round(rounds, state, change)


def case_generation_back(rounds, state):
    state = copy.deepcopy(state)
    state["generation"] -= 2  # replaces the newest generation, of the same parity
    rounds.write_state(state)


def case_lost_event(rounds, state):
    def change(r, s):
        s["pending_events"] = []
        s["next_event_sequence"] = 3
    second_round(rounds, state, change)


def case_reused_event_id(rounds, state):
    second_round(rounds, state, lambda r, s: s["pending_events"].__setitem__(
        0, event(1, {"n": "another"})))


def case_handler_twice(rounds, state):
    def change(r, s):
        r.sync(2000, jobs=[("job-1", "inventory.collect")])
        r.handler_run(2001)
    second_round(rounds, state, change)


def case_handler_without_job(rounds, state):
    def change(r, s):
        r.sync(2000)
        r.handler_run(2001)
    second_round(rounds, state, change)


def case_handler_before_started_line(rounds, state):
    def change(r, s):
        r.sync(2000, jobs=[("job-2", "inventory.collect")])
        r.handler_run(2001)
    second_round(rounds, state, change)


def case_started_twice(rounds, state):
    second_round(rounds, state, lambda r, s: r.log(log_line("job.started", "job-1")))


def case_unknown_answered_succeeded(rounds, state):
    def change(r, s):
        s["next_event_sequence"] = 3
        s["pending_events"].append(report(2, "job-1", "succeeded", duplicate=True))
    second_round(rounds, state, change)


def case_started_then_finished(rounds, state):
    second_round(rounds, state, lambda r, s: s["job_ledger"]["job-1"].__setitem__(
        "state", {"state": "finished", "report": {}}))


def case_duplicate_differs(rounds, state):
    def change(r, s):
        s["next_event_sequence"] = 4
        s["job_ledger"]["job-2"] = {"signature_hex": "01", "not_after_unix_ms": 99, "state": {
            "state": "finished", "report": {"job_id": "job-2", "status": "succeeded",
                                            "result": {"n": 1}, "duplicate": False,
                                            "local_log_recorded": True}}}
        first = report(2, "job-2", "succeeded")
        first["body"]["result"] = {"n": 1}
        again = report(3, "job-2", "succeeded", duplicate=True)
        again["body"]["result"] = {"n": 2}
        s["pending_events"] += [first, again]
    second_round(rounds, state, change)


def case_torn_log_line(rounds, state):
    second_round(rounds, state, lambda r, s: r.log(log_line("job.finished")[:30]))


def case_mismatched_identity(rounds, state):
    other = ec.generate_private_key(ec.SECP256R1())
    second_round(rounds, state, lambda r, s: s.__setitem__("client_private_key_pem",
                                                          pem_key(other)))


def case_foreign_certificate(rounds, state):
    other = ec.generate_private_key(ec.SECP256R1())
    chain = certificate(CLIENT_KEY, other, ASSET).public_bytes(serialization.Encoding.PEM)
    second_round(rounds, state, lambda r, s: s.__setitem__("client_certificate_chain_pem",
                                                          chain.decode()))


def case_old_identity_used(rounds, state):
    second_round(rounds, state, lambda r, s: r.sync(2000, serial="1234"))


def case_half_renewal(rounds, state):
    other = ec.generate_private_key(ec.SECP256R1())
    csr = (x509.CertificateSigningRequestBuilder()
           .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, ASSET)]))
           .sign(CLIENT_KEY, hashes.SHA256()).public_bytes(serialization.Encoding.PEM))
    second_round(rounds, state, lambda r, s: s.__setitem__("pending_renewal", {
        "request": {"body": {"mtls_csr_pem": csr.decode()}},
        "client_private_key_pem": pem_key(other)}))


def case_status_fails(rounds, state):
    rounds.status_failure = "cannot load enrolled state: no valid supported state generation"
    second_round(rounds, state)


def case_status_shows_older(rounds, state):
    rounds.status_override = {"pending_events": 5, "known_jobs": 1}
    second_round(rounds, state)


def case_refused_request(rounds, state):
    second_round(rounds, state, lambda r, s: r.append("requests.jsonl", json.dumps({
        "path": "/api/v1/agent/sync", "outcome": "refused 400: event IDs are not in queue order",
        "headers": {"Content-Length": "2"}, "body": "{}"}) + "\n"))


def case_sync_failed(rounds, state):
    second_round(rounds, state, lambda r, s: r.log(log_line("transport.sync_failed")))


CASES = [
    (case_good, None),
    (case_generation_back, "generation went back"),
    (case_lost_event, event_id(2) + " was committed but is neither queued nor acknowledged"),
    (case_reused_event_id, "stands for two events"),
    (case_handler_twice, "the handler of job job-1 ran 2 times"),
    (case_handler_without_job, "ran without an inventory job"),
    (case_handler_before_started_line, "job-2 ran without a job.started line"),
    (case_started_twice, "job job-1 was started twice"),
    (case_unknown_answered_succeeded, "killed between start and finish but answered succeeded"),
    (case_started_then_finished, "was started and unfinished, then finished"),
    (case_duplicate_differs, "job job-2 was answered again with succeeded/None instead of"),
    (case_torn_log_line, "ends inside a line"),
    (case_mismatched_identity, "do not belong together"),
    (case_foreign_certificate, "not from the control plane's CA"),
    (case_old_identity_used, "the agent used certificate 1234, not the installed"),
    (case_half_renewal, "stored renewal key does not match its request"),
    (case_status_fails, "status fails: cannot load enrolled state"),
    (case_status_shows_older, "status does not show the newest generation"),
    (case_refused_request, "refused a complete request"),
    (case_sync_failed, "transport.sync_failed against a working control plane"),
]


def main():
    failures = []
    for case, expected in CASES:
        with tempfile.TemporaryDirectory() as folder:
            rounds = Rounds(folder)
            state = good_first_round(rounds)
            first = rounds.check()
            if first:
                failures.append("%s: the good first round is reported: %s" % (case.__name__,
                                                                            first))
                continue
            case(rounds, state)
            found = rounds.check()
            if expected is None and found:
                failures.append("%s: reported %s" % (case.__name__, found))
            elif expected is not None and not any(expected in text for text in found):
                failures.append("%s: expected %r, found %s" % (case.__name__, expected, found))
    if failures:
        print("\n".join(failures))
        return 1
    print("the crash checks find all %d kinds of fault" % (len(CASES) - 1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
