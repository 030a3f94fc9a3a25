#!/usr/bin/env python3
"""The Windows agent's whole cycles under Wine, against the development
control plane, with the stand-in query engine built for Windows:

  wine_end_to_end_test.py AGENT.EXE ENGINE.EXE SOURCE_DIR CASE

CASE is one of:
  cycle    `run --once` refuses an engine whose digest is not the approved
           one, then runs one cycle whose collection the engine feeds and
           whose sync the control plane acknowledges whole
  job      a signed job runs once and is reported; delivered again to a
           restarted agent, its handler does not run again and the stored
           report is sent again, marked as a duplicate
  renewal  the control plane asks for a new certificate in its sync reply:
           the agent installs one of the control plane's CA, and the next
           process syncs with it
  engine   the engine does not outlive an agent killed while it runs (the
           agent's job object ends it; on Linux the process group does)

WINEPREFIX names a prefix whose server already runs (ctest's wine.start).
Exits 77 (skipped) when the development control plane cannot run here.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from wine_agent_test import (SKIP, Agent, ControlPlane, Failure, check, enroll, poll,
                             windows_path)


def count(actions, action):
    return actions.count(action)


class Engine:
    """fake_osquery_engine.exe in its "record" mode: fixed rows, and one line
    in runs.jsonl for each query it answers."""

    def __init__(self, exe, folder):
        self.dir = os.path.join(folder, "engine")
        os.makedirs(self.dir)
        self.path = os.path.join(self.dir, "engine.exe")
        shutil.copyfile(exe, self.path)
        self.digest = subprocess.run(["sha256sum", self.path], capture_output=True,
                                     check=True).stdout.decode().split()[0]
        os.environ["QUENLOW_FAKE_ENGINE"] = "record"
        os.environ["QUENLOW_CRASH_ENGINE_DIR"] = windows_path(self.dir)

    def options(self, digest=None):
        return ["--osquery-path", windows_path(self.path), "--osquery-sha256",
                digest or self.digest]

    def tables(self):
        try:
            with open(os.path.join(self.dir, "runs.jsonl")) as f:
                return [json.loads(line)["table"] for line in f if line.strip()]
        except FileNotFoundError:
            return []


def run_once(agent, engine, what):
    status, out, err = agent.run("run", "--state-dir", windows_path(agent.state), "--once",
                                 *engine.options())
    check(status == 0, "run --once (%s) failed with %d: %s" % (what, status, err))
    check(out == "", "run --once (%s) wrote to standard output: %r" % (what, out))
    check(err == "", "run --once (%s) wrote to standard error: %r" % (what, err))


def status_of(agent):
    status, out, err = agent.run("status", "--state-dir", windows_path(agent.state))
    check(status == 0, "status failed with %d: %s" % (status, err))
    return json.loads(out)


def stored_state(agent):
    """The newest generation of the state."""
    newest = None
    for name in ("state-a.json", "state-b.json"):
        path = os.path.join(agent.state, name)
        if os.path.exists(path):
            with open(path) as f:
                state = json.load(f)
            if newest is None or state["generation"] > newest["generation"]:
                newest = state
    check(newest is not None, "no state generation file")
    return newest


def check_all_acknowledged(plane, agent):
    """Every event a sync carried was acknowledged and has left the queue."""
    for sync in plane.syncs():
        check(sync["outcome"].startswith("answered"), "sync refused: %s" % sync["outcome"])
        missing = set(sync["event_ids"]) - set(sync["acknowledged_event_ids"])
        check(not missing, "events sent but not acknowledged: %s" % sorted(missing))
    sent = {i for sync in plane.syncs() for i in sync["event_ids"]}
    queued = [e["event_id"] for e in stored_state(agent)["pending_events"]]
    check(not sent & set(queued), "acknowledged events still queued: %s" % (sent & set(queued)))


def case_cycle(agent, engine, plane):
    before = status_of(agent)
    status, out, err = agent.run("run", "--state-dir", windows_path(agent.state), "--once",
                                 *engine.options("0" * 64))
    check(status == 2, "an unapproved engine: exit status %d" % status)
    check(err == "Quenlow agent: osquery_hash_mismatch\n", "standard error: %r" % err)
    check(engine.tables() == [], "the unapproved engine ran: %s" % engine.tables())

    run_once(agent, engine, "one cycle")
    actions = [a for a in agent.actions() if not a.startswith("enrollment.")]
    check(actions == ["runtime.started", "collection.completed", "transport.sync_succeeded",
                      "runtime.stopped"], "actions: %s" % actions)
    # The signals of a Windows host: the event log is asked too (on Linux it
    # is not, and its signal stays out of the state).
    tables = engine.tables()
    for table in ("processes", "services", "windows_eventlog"):
        check(table in tables, "the engine was not asked about %s: %s" % (table, tables))
    stored = json.dumps(stored_state(agent))
    for signal_name in ("process_count", "automatic_services_stopped"):
        check('"%s"' % signal_name in stored, "%s is not in the state" % signal_name)
    syncs = plane.syncs()
    check(len(syncs) == 1, "%d syncs" % len(syncs))
    check_all_acknowledged(plane, agent)
    check(status_of(agent) != before, "status did not change")


JOB_ID = "job-wine-e2e-1"
JOB_SCENARIO = {"replies": [
    {"acknowledge": "all", "jobs": [{"verb": "inventory.collect", "id": JOB_ID}]},
    {"acknowledge": "all", "jobs": [{"redeliver": JOB_ID}]}],
    "default": {"acknowledge": "all"}}


def job_results(plane):
    return [e["body"] for sync in plane.syncs() for e in sync["events"]
            if e["kind"] == "job_result" and e["body"].get("job_id") == JOB_ID]


def case_job(agent, engine, plane):
    run_once(agent, engine, "the job's delivery")
    actions = agent.actions()
    check(count(actions, "job.started") == 1 and count(actions, "job.finished") == 1,
          "actions: %s" % actions)
    check(engine.tables().count("os_version") == 1, "handler runs: %s" % engine.tables())
    ledger = stored_state(agent)["job_ledger"]
    check(ledger.get(JOB_ID, {}).get("state", {}).get("state") == "finished",
          "ledger entry: %s" % ledger.get(JOB_ID))

    # A new process: the result goes out, and the job comes again.
    run_once(agent, engine, "the job delivered again")
    actions = agent.actions()
    check(count(actions, "job.duplicate") == 1, "actions: %s" % actions)
    check(count(actions, "job.started") == 1, "the job started again: %s" % actions)
    check(engine.tables().count("os_version") == 1,
          "the handler ran again: %s" % engine.tables())
    results = job_results(plane)
    check(len(results) == 1, "job results after the second sync: %s" % results)
    first = results[0]
    check(first.get("status") == "succeeded" and not first.get("duplicate"),
          "first report: %s" % first)

    # The duplicate's answer: the stored report, marked as such.
    run_once(agent, engine, "the duplicate's report")
    results = job_results(plane)
    check(len(results) == 2, "job results after the third sync: %s" % results)
    again = results[1]
    check(again.get("duplicate") is True, "second report not marked duplicate: %s" % again)
    for name in ("status", "reason", "result"):
        check(again.get(name) == first.get(name),
              "the duplicate's %s differs: %s / %s" % (name, again.get(name), first.get(name)))
    check(engine.tables().count("os_version") == 1, "handler runs: %s" % engine.tables())
    check_all_acknowledged(plane, agent)
    check(len(plane.syncs()) == 3, "%d syncs" % len(plane.syncs()))


def installed_certificate(agent, plane):
    """The installed certificate's serial, checked against its key and the
    control plane's CA."""
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    state = stored_state(agent)
    chain = state["client_certificate_chain_pem"].encode()
    certificate = x509.load_pem_x509_certificate(chain)
    key = serialization.load_pem_private_key(state["client_private_key_pem"].encode(), None)
    spki = (serialization.Encoding.DER, serialization.PublicFormat.SubjectPublicKeyInfo)
    check(key.public_key().public_bytes(*spki) == certificate.public_key().public_bytes(*spki),
          "the installed key and certificate do not belong together")
    with open(plane.ready["ca_file"], "rb") as f:
        ca = x509.load_pem_x509_certificate(f.read())
    ca.public_key().verify(certificate.signature, certificate.tbs_certificate_bytes,
                           ec.ECDSA(certificate.signature_hash_algorithm))
    return certificate.serial_number


def case_renewal(agent, engine, plane):
    enrolled = installed_certificate(agent, plane)
    run_once(agent, engine, "the renewal")
    actions = agent.actions()
    check(count(actions, "transport.certificate_renewed") == 1, "actions: %s" % actions)
    check("transport.renewal_failed" not in actions, "actions: %s" % actions)
    check(stored_state(agent).get("pending_renewal") is None, "a renewal is still pending")
    renewed = installed_certificate(agent, plane)
    check(renewed != enrolled, "the certificate did not change")
    run_once(agent, engine, "a sync with the new certificate")
    check(count(agent.actions(), "transport.sync_succeeded") == 2, "actions: %s" % agent.actions())
    check(installed_certificate(agent, plane) == renewed, "the certificate changed again")
    check_all_acknowledged(plane, agent)


def engine_processes(engine):
    """Linux processes of the engine (Wine names them by the Windows path)."""
    marker = windows_path(engine.path)
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    if marker in f.read().decode("utf-8", "replace"):
                        found.append(int(entry))
            except OSError:
                pass
    return found


def case_engine(agent, engine, plane):
    os.environ["QUENLOW_FAKE_ENGINE"] = "sleep"
    mark = os.path.join(engine.dir, "started")
    os.environ["QUENLOW_FAKE_ENGINE_MARK"] = windows_path(mark)
    process = subprocess.Popen(["wine", agent.exe, "run", "--state-dir",
                                windows_path(agent.state), "--once"] + engine.options(),
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    try:
        poll("the engine to start", lambda: os.path.exists(mark), 30)
        check(engine_processes(engine), "no process of the engine")
        # The Windows process is this Linux process (Wine's loader execs
        # itself): SIGKILL ends it without running any of its code.
        process.send_signal(signal.SIGKILL)
        process.wait(10)
        killed = time.monotonic()
        poll("the engine to end with the agent", lambda: not engine_processes(engine), 10)
        print("the engine ended %.3f s after the agent" % (time.monotonic() - killed))
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        for pid in engine_processes(engine):
            os.kill(pid, signal.SIGKILL)


CASES = {
    "cycle": (case_cycle, None),
    "job": (case_job, JOB_SCENARIO),
    "renewal": (case_renewal, {"replies": [{"acknowledge": "all", "renew_certificate": True}]}),
    "engine": (case_engine, None),
}


def main():
    if len(sys.argv) != 5 or sys.argv[4] not in CASES:
        sys.exit(__doc__)
    exe, engine_exe, source, name = sys.argv[1:]
    if shutil.which("wine") is None:
        print("wine is not installed")
        return SKIP
    probe = subprocess.run(["/usr/bin/python3", "-c", "import cryptography"], capture_output=True)
    if probe.returncode != 0:
        print("/usr/bin/python3 with python3-cryptography is not available")
        return SKIP
    os.environ["NO_PROXY"] = "127.0.0.0/8,localhost"
    folder = tempfile.mkdtemp(prefix="quenlow-wine-e2e-")
    case, scenario = CASES[name]
    plane = None
    try:
        agent = Agent(exe, folder)
        engine = Engine(engine_exe, folder)
        plane = ControlPlane(source, folder, scenario)
        enroll(agent, plane)
        case(agent, engine, plane)
    except Failure as failure:
        print("FAILED: %s" % failure)
        for title, path in (("agent log", os.path.join(folder, "state", "quenlow.log")),
                            ("devcp standard error", os.path.join(folder, "devcp", "stderr.txt"))):
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    print("--- %s ---\n%s" % (title, f.read()[-4000:]))
        return 1
    finally:
        if plane is not None:
            plane.stop()
        shutil.rmtree(folder, ignore_errors=True)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
