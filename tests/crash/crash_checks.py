"""The promises checked after every round, over everything the round left:
the state directory, the local action log, the control plane's journal and
request log, and the query engine's record of its runs.

1. The state loads (`status` succeeds and agrees with the newest generation
   file), and its generation, highest time and event sequence never go back.
2. Every event ever committed is still queued or was acknowledged by the
   control plane: the sequence numbers below `next_event_sequence` have no
   gap, and an event identifier never stands for two different events.
3. No job's handler ran twice (the inventory handler's runs, counted by the
   query engine and attributed to the sync reply that carried the job), and
   no job was started twice according to the log.
4. A job whose start is durable but whose end is not (killed in between)
   answers "execution_state_unknown" on every later delivery, and its ledger
   entry never turns finished.
5. Every log line is whole.
6. The installed mTLS identity is whole (key and certificate belong
   together and the certificate comes from the control plane's CA), a
   restarted agent speaks with it, a stored renewal request is whole, and the
   control plane never refused a complete request of the agent; no sync or
   renewal failed.

They read files and the agent's `status`, and hold the same on Windows:
under Wine the state, log and journal files are the same files, seen from
the Linux side. What the harness does with POSIX means instead (it reaps
the engine with the agent's process group, as a subreaper) is a promise
of its own under Wine, checked by crash_process.py: the engine ends with
the killed agent because of the agent's job object, and the next round's
agent takes the writer lock the killed one held. File modes and owners
are not among these promises on either system.
"""

import bisect
import json
import os
import re
import subprocess

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

LOG_LINE = re.compile(rb"at_unix_ms=-?[0-9]+ action=[a-z_]+\.[a-z_]+ asset_id=[^ \n]* "
                      rb"job_id=[^ \n]* verb=[^ \n]* outcome=[a-z_]+ reason=[^ \n]*")
LOG_FIELDS = re.compile(rb"action=([^ ]+) asset_id=[^ ]* job_id=([^ ]*) ")
PEM_BEGIN = "-----BEGIN CERTIFICATE-----"
PEM_END = "-----END CERTIFICATE-----"
GOOD_REQUEST_OUTCOMES = ("enrolled", "confirmed", "synced", "renewed")


class StatusFailed(Exception):
    pass


def agent_status(command, state_dir, environment=None):
    """What `quenlow-agent status` shows of the state directory; `command`
    starts the agent (a list, e.g. ["wine", "quenlow-agent.exe"]), and
    `state_dir` is as the agent names it."""
    def read():
        result = subprocess.run(command + ["status", "--state-dir", state_dir],
                                capture_output=True, timeout=30, env=environment)
        if result.returncode != 0:
            raise StatusFailed(result.stderr.decode("utf-8", "replace").strip())
        return json.loads(result.stdout)
    return read


class TailedFile:
    """New complete lines of a file that only grows."""

    def __init__(self, path):
        self.path = path
        self.offset = 0

    def new_lines(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except FileNotFoundError:
            return []
        end = data.rfind(b"\n") + 1
        self.offset += end
        return data[:end].splitlines()


def public_der(key):
    return key.public_bytes(serialization.Encoding.DER,
                            serialization.PublicFormat.SubjectPublicKeyInfo)


def sequence_of(event_id):
    return int(event_id.rsplit(":", 1)[1])


class Checker:
    def __init__(self, read_status, state_dir, journal_path, request_log_path, runs_path,
                 ca_path, book):
        self.read_status = read_status  # () -> the status document, or raises StatusFailed
        self.book = book
        self.state_dir = state_dir
        self.journal = TailedFile(journal_path)
        self.requests = TailedFile(request_log_path)
        self.runs = TailedFile(runs_path)
        with open(ca_path, "rb") as f:
            self.ca = x509.load_pem_x509_certificate(f.read())
        self.log_offsets = {}  # log file name -> checked bytes
        self.generation = -1
        self.max_seen = -1
        self.next_sequence = 0
        self.acknowledged = set()      # event IDs the control plane acknowledged
        self.confirmed_below = 0       # every sequence below is acknowledged
        self.event_texts = {}          # event ID -> its canonical text
        self.reply_times = []          # time_unix_ms of each answered sync
        self.reply_inventory = []      # its inventory job ID, or None
        self.handler_runs = {}         # inventory job ID -> runs of its handler
        self.started_lines = {}        # job ID -> "job.started" lines
        self.reports = {}              # job ID -> [report bodies]
        self.stored_reports = {}       # job ID -> the report its finished ledger entry holds
        self.started_unfinished = set()  # jobs killed between start and finish
        self.figures = {"handler_runs": 0, "unknown_answers": 0, "renewals_installed": 0,
                        "events_acknowledged": 0, "syncs": 0, "log_lines": 0}
        self.installed_serial = None   # of the certificate the state held at the last check

    # One round.

    def check_round(self):
        violations = []
        state = self._newest_state(violations)
        self._read_journal(violations)
        self._read_requests(violations)
        self._read_log(violations)
        if state is not None:
            self._check_status(state, violations)
            self._check_counters(state, violations)
            self._check_events(state, violations)
            self._check_ledger(state, violations)
            self._check_identity(state, violations)
        self._read_runs(violations)
        return state, violations

    # 1. The state loads, and never goes back.

    def _newest_state(self, violations):
        chosen = None
        for name in ("state-a.json", "state-b.json"):
            path = os.path.join(self.state_dir, name)
            if not os.path.exists(path):
                continue
            try:
                with open(path, "rb") as f:
                    state = json.loads(f.read())
            except (OSError, ValueError) as error:
                violations.append("%s does not read as JSON: %s" % (name, error))
                continue
            if chosen is None or state["generation"] >= chosen["generation"]:
                chosen = state
        if chosen is None:
            violations.append("no state generation file can be read")
        return chosen

    def _check_status(self, state, violations):
        try:
            status = self.read_status()
        except StatusFailed as failure:
            violations.append("status fails: %s" % failure)
            return
        if status.get("pending_events") != len(state["pending_events"]) or \
                status.get("known_jobs") != len(state["job_ledger"]):
            violations.append("status does not show the newest generation (%s, %s events, "
                              "%s jobs)" % (state["generation"], status.get("pending_events"),
                                            status.get("known_jobs")))

    def _check_counters(self, state, violations):
        for name, attribute in (("generation", "generation"), ("max_seen_unix_ms", "max_seen"),
                                ("next_event_sequence", "next_sequence")):
            value, before = state[name], getattr(self, attribute)
            if value < before:
                violations.append("%s went back from %d to %d" % (name, before, value))
            setattr(self, attribute, max(value, before))

    # 2. No committed event is lost, no identifier is reused.

    def _note_event(self, event, where, violations):
        text = json.dumps(event, sort_keys=True)
        earlier = self.event_texts.setdefault(event["event_id"], text)
        if earlier is not text:
            if earlier != text:
                violations.append("event %s stands for two events (%s)"
                                  % (event["event_id"], where))
            return
        if event["kind"] == "job_result":
            body = event["body"]
            self._note_report(body["job_id"], body, violations)

    def _check_events(self, state, violations):
        queued = [event["event_id"] for event in state["pending_events"]]
        sequences = [sequence_of(event_id) for event_id in queued]
        if sequences != sorted(set(sequences)):
            violations.append("queued events are out of order")
        for event in state["pending_events"]:
            self._note_event(event, "queued", violations)
        prefix = state["asset_id"] + ":"
        while prefix + "%016d" % self.confirmed_below in self.acknowledged:
            self.confirmed_below += 1
        queued_set = set(queued)
        for sequence in range(self.confirmed_below, state["next_event_sequence"]):
            event_id = prefix + "%016d" % sequence
            if event_id not in queued_set and event_id not in self.acknowledged:
                violations.append("event %s was committed but is neither queued nor "
                                  "acknowledged" % event_id)

    # 3 and 4. Jobs run at most once; a started job stays unknown.

    def _note_report(self, job_id, report, violations):
        self.reports.setdefault(job_id, []).append(report)
        if job_id in self.started_unfinished:
            self._check_unknown(job_id, [report], violations)
        if job_id in self.stored_reports:
            self._check_duplicates(job_id, [report], violations)

    def _check_duplicates(self, job_id, reports, violations):
        """A job delivered again after it finished is answered with the
        report its ledger entry holds."""
        stored = self.stored_reports[job_id]
        for report in reports:
            if not report.get("duplicate") or report.get("status") == "refused":
                continue
            if any(report.get(name) != stored.get(name) for name in ("status", "reason",
                                                                     "result")):
                violations.append("job %s was answered again with %s/%s instead of its "
                                  "stored report %s/%s" % (job_id, report.get("status"),
                                                           report.get("reason"),
                                                           stored.get("status"),
                                                           stored.get("reason")))

    def _check_unknown(self, job_id, reports, violations):
        for report in reports:
            status, reason, duplicate = (report.get("status"), report.get("reason"),
                                         report.get("duplicate"))
            if status == "refused" and reason == "expired":
                continue
            if (status, reason, duplicate) != ("failed", "execution_state_unknown", True):
                violations.append("job %s was killed between start and finish but answered "
                                  "%s/%s (duplicate %s)" % (job_id, status, reason, duplicate))
            else:
                self.figures["unknown_answers"] += 1

    def _check_ledger(self, state, violations):
        for job_id, entry in state["job_ledger"].items():
            kind = entry["state"]["state"]
            if kind == "started" and job_id not in self.started_unfinished:
                self.started_unfinished.add(job_id)
                self._check_unknown(job_id, self.reports.get(job_id, []), violations)
            elif kind == "finished" and job_id in self.started_unfinished:
                violations.append("job %s was started and unfinished, then finished" % job_id)
            elif kind == "finished" and job_id not in self.stored_reports:
                self.stored_reports[job_id] = entry["state"]["report"]
                self._check_duplicates(job_id, self.reports.get(job_id, []), violations)

    def _read_runs(self, violations):
        for line in self.runs.new_lines():
            run = json.loads(line)
            if run["table"] != "os_version":
                continue
            self.figures["handler_runs"] += 1
            run_ms = run["time_ns"] // 1000000
            position = bisect.bisect_right(self.reply_times, run_ms) - 1
            job_id = self.reply_inventory[position] if position >= 0 else None
            if job_id is None:
                violations.append("the inventory handler ran without an inventory job in the "
                                  "last sync reply (at %d)" % run_ms)
                continue
            runs = self.handler_runs[job_id] = self.handler_runs.get(job_id, 0) + 1
            if runs > 1:
                violations.append("the handler of job %s ran %d times" % (job_id, runs))
            if self.started_lines.get(job_id, 0) == 0:
                violations.append("the handler of job %s ran without a job.started line"
                                  % job_id)

    def _read_journal(self, violations):
        for line in self.journal.new_lines():
            entry = json.loads(line)
            if not entry.get("outcome", "").startswith("answered"):
                violations.append("the control plane refused sync %s: %s"
                                  % (entry.get("sync"), entry.get("outcome")))
                continue
            self.figures["syncs"] += 1
            for event in entry["events"]:
                self._note_event(event, "sync %d" % entry["sync"], violations)
            sent = set(entry["event_ids"])
            acknowledged = [i for i in entry["acknowledged_event_ids"] if i in sent]
            self.figures["events_acknowledged"] += len(set(acknowledged) - self.acknowledged)
            self.acknowledged.update(acknowledged)
            for job in entry["jobs"]:
                self.book.add(job["id"], job["verb"], job["not_after_unix_ms"])
            inventory = [job["id"] for job in entry["jobs"] if job["verb"] == "inventory.collect"]
            if len(inventory) > 1:
                violations.append("harness fault: two inventory jobs in sync %d" % entry["sync"])
            self.reply_times.append(entry["time_unix_ms"])
            self.reply_inventory.append(inventory[0] if inventory else None)

    def _read_requests(self, violations):
        first_of_round = True
        for line in self.requests.new_lines():
            entry = json.loads(line)
            outcome = entry.get("outcome", "")
            serial = entry.get("client_certificate_serial")
            if serial is not None and first_of_round:
                # A new process speaks with the identity the state holds.
                first_of_round = False
                if self.installed_serial is not None and serial != self.installed_serial:
                    violations.append("the agent used certificate %s, not the installed %s"
                                      % (serial, self.installed_serial))
            if outcome.startswith(GOOD_REQUEST_OUTCOMES):
                continue
            declared = int(entry.get("headers", {}).get("Content-Length", "0"))
            if len(entry.get("body", "").encode("utf-8")) < declared:
                continue  # the agent was killed while sending it
            violations.append("the control plane refused a complete request to %s: %s"
                              % (entry.get("path"), outcome))

    # 5. Whole log lines.

    def _read_log(self, violations):
        path = os.path.join(self.state_dir, "quenlow.log")
        try:
            size = os.path.getsize(path)
        except FileNotFoundError:
            violations.append("the local action log is missing")
            return
        offset = self.log_offsets.get("quenlow.log", 0)
        if size < offset:  # rotated: finish the rotated file first
            self._check_log_bytes(path + ".1", offset, violations)
            offset = 0
        self.log_offsets["quenlow.log"] = self._check_log_bytes(path, offset, violations)

    def _check_log_bytes(self, path, offset, violations):
        with open(path, "rb") as f:
            f.seek(offset)
            data = f.read()
        if data and not data.endswith(b"\n"):
            violations.append("%s ends inside a line: %r" % (os.path.basename(path),
                                                            data[-200:]))
        for line in data.splitlines():
            self.figures["log_lines"] += 1
            if not LOG_LINE.fullmatch(line):
                violations.append("%s holds a line that is not whole: %r"
                                  % (os.path.basename(path), line[:300]))
                continue
            action, job_id = LOG_FIELDS.search(line).groups()
            if action == b"job.started":
                job = job_id.decode()
                self.started_lines[job] = self.started_lines.get(job, 0) + 1
                if self.started_lines[job] > 1:
                    violations.append("job %s was started twice" % job)
            elif action in (b"transport.sync_failed", b"transport.renewal_failed"):
                violations.append("%s against a working control plane" % action.decode())
            elif action == b"transport.certificate_renewed":
                self.figures["renewals_installed"] += 1
        return offset + len(data)

    # 6. The identity is whole.

    def _check_identity(self, state, violations):
        try:
            key = serialization.load_pem_private_key(
                state["client_private_key_pem"].encode(), password=None)
            chain = state["client_certificate_chain_pem"]
            end = chain.find(PEM_END)
            if not chain.startswith(PEM_BEGIN) or end < 0:
                raise ValueError("the chain does not begin with a PEM certificate")
            certificate = x509.load_pem_x509_certificate(chain[:end + len(PEM_END)].encode())
        except ValueError as error:
            violations.append("the installed identity does not read: %s" % error)
            return
        self.installed_serial = "%x" % certificate.serial_number
        if public_der(key.public_key()) != public_der(certificate.public_key()):
            violations.append("the installed key and certificate do not belong together")
        try:
            self.ca.public_key().verify(certificate.signature, certificate.tbs_certificate_bytes,
                                        ec.ECDSA(certificate.signature_hash_algorithm))
        except Exception as error:  # noqa: BLE001 - any failure is the finding
            violations.append("the installed certificate is not from the control plane's CA: "
                              "%r" % error)
        pending = state.get("pending_renewal")
        if pending is not None:
            try:
                pending_key = serialization.load_pem_private_key(
                    pending["client_private_key_pem"].encode(), password=None)
                request = x509.load_pem_x509_csr(
                    pending["request"]["body"]["mtls_csr_pem"].encode())
            except (ValueError, KeyError, TypeError) as error:
                violations.append("the stored renewal request is not whole: %r" % error)
                return
            if public_der(pending_key.public_key()) != public_der(request.public_key()):
                violations.append("the stored renewal key does not match its request")
