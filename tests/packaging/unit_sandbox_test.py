#!/usr/bin/python3
"""The agent does its whole job inside the limits of its systemd unit.

Without booting systemd (its start-up would empty the shared temporary
folder), the unit's process limits are applied the way systemd applies
them, and what cannot be applied is checked against a trace:

- capabilities: every command runs under setpriv with the unit's bounding
  set (CapabilityBoundingSet=, empty), no inheritable or ambient ones and
  no new privileges, as root; the running agent's sets are read from /proc;
- the command line: the unit's ExecStart, with the options of an
  environment file in the packaged form (QUENLOW_AGENT_OPTIONS: the osquery
  stand-in, its digest and the interval), split as systemd splits $VAR;
- the service protocol: the test is the notification socket, and expects
  READY=1, then STOPPING=1 and exit status 0 after SIGTERM;
- the system call filter and MemoryDenyWriteExecute=: the service and the
  engine it starts run under strace, and every call they make must be one
  the unit's SystemCallFilter= admits (as systemd-analyze expands its
  groups); no mapping may be made writable and executable, and nothing made
  executable after mapping.

The cycle: enroll, then the service's first cycle syncs, runs four jobs
(monitoring snapshot and inventory through the osquery stand-in, metrics,
and a refused mutating verb) and renews its certificate; its second cycle
delivers the job results, which must show the engine's answers.

Usage: unit_sandbox_test.py AGENT SOURCE_DIR UNIT_FILE DEFAULT_FILE [--keep]
Exit status 0 when the agent works within the limits, 1 when not, 77 when
this machine cannot run the test (not root, setpriv, strace or
systemd-analyze missing, no python3-cryptography, port 443 cannot be bound).
"""

import hashlib
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
PYTHON = "/usr/bin/python3"


def fail(message):
    print("FAIL: " + message)
    return False


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.1)
    return predicate()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def unit_settings(path):
    """The [Service] settings of a unit file: name -> list of values."""
    settings = {}
    section = None
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                section = line
                continue
            if section == "[Service]":
                name, _, value = line.partition("=")
                settings.setdefault(name, []).append(value)
    return settings


def syscall_group(name, cache={}):
    """The system calls of a systemd group (@name), nested groups expanded."""
    if name not in cache:
        out = subprocess.run(["systemd-analyze", "syscall-filter", name], capture_output=True,
                             text=True, check=True).stdout
        calls = set()
        for line in out.splitlines()[1:]:
            word = line.strip()
            if not word or word.startswith("#"):
                continue
            calls |= syscall_group(word) if word.startswith("@") else {word}
        cache[name] = calls
    return cache[name]


def admitted_syscalls(settings):
    """What SystemCallFilter= lets through: the first allow list, minus every
    deny list (~...)."""
    allowed = None
    for value in settings.get("SystemCallFilter", []):
        deny = value.startswith("~")
        names = set()
        for word in value.lstrip("~").split():
            names |= syscall_group(word) if word.startswith("@") else {word}
        if deny:
            if allowed is not None:
                allowed -= names
        elif allowed is None:
            allowed = names
        else:
            allowed |= names
    return allowed


def environment_file(path):
    """KEY=VALUE lines as systemd reads them (quotes removed)."""
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            name, _, value = line.partition("=")
            values[name.strip()] = " ".join(shlex.split(value))
    return values


def exec_start(settings, environment, agent, state_dir):
    """The unit's ExecStart= as systemd would run it here: $VAR becomes the
    variable's words, the program and state directory are this test's."""
    words = []
    for word in settings["ExecStart"][0].split():
        if word.startswith("$"):
            words += environment.get(word[1:], "").split()
            continue
        words.append(word.replace("/usr/bin/quenlow-agent", agent)
                     .replace("/var/lib/quenlow-agent", state_dir))
    return words


class Trace:
    """System calls of the traced agent and its children, from strace -f
    output. The first process execs setpriv, which execs the agent: it
    counts from its second exec on."""

    LINE = re.compile(r"^(\d+)\s+(?:<\.\.\. )?([a-z0-9_]+)(?:\(| resumed>)")

    def __init__(self, path):
        self.calls = {}
        self.writable_executable = []
        first = None
        execs = 0
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                match = self.LINE.match(line)
                if not match:
                    continue
                pid, call = match.group(1), match.group(2)
                if first is None:
                    first = pid
                if pid == first and execs < 2:
                    if call == "execve" and line.rstrip().endswith("= 0"):
                        execs += 1
                    continue
                self.calls[call] = self.calls.get(call, 0) + 1
                if call in ("mmap", "mprotect", "pkey_mprotect") and "PROT_EXEC" in line:
                    if "PROT_WRITE" in line or call != "mmap":
                        self.writable_executable.append(line.strip())


def run(agent, source, unit, default_file, work):
    settings = unit_settings(unit)
    ok = True

    # --- the unit's limits as setpriv options -------------------------------
    bounding = settings.get("CapabilityBoundingSet", [None])[-1]
    if bounding != "":
        return fail("this test knows only an empty CapabilityBoundingSet=, not %r" % bounding)
    if settings.get("AmbientCapabilities", [""])[-1] != "":
        return fail("AmbientCapabilities= is not empty")
    setpriv = ["setpriv", "--bounding-set", "-all", "--inh-caps", "-all", "--ambient-caps", "-all"]
    if settings.get("NoNewPrivileges", ["no"])[-1] == "yes":
        setpriv.append("--no-new-privs")
    setpriv.append("--")
    admitted = admitted_syscalls(settings)
    if admitted is None:
        return fail("the unit has no SystemCallFilter= allow list")
    deny_write_execute = settings.get("MemoryDenyWriteExecute", ["no"])[-1] == "yes"

    # --- the control plane, the engine stand-in, the options file ------------
    env = dict(os.environ, NO_PROXY="127.0.0.0/8,localhost")
    env.pop("NOTIFY_SOCKET", None)
    scenario = os.path.join(work, "scenario.json")
    journal = os.path.join(work, "journal.jsonl")
    jobs = [{"verb": "monitoring.snapshot"}, {"verb": "inventory.collect"},
            {"verb": "metrics.report"}, {"verb": "patch.apply"}]
    with open(scenario, "w", encoding="utf-8") as f:
        json.dump({"replies": [{"acknowledge": "all", "jobs": jobs, "renew_certificate": True}],
                   "default": {"acknowledge": "all"}}, f)
    plane = subprocess.Popen(
        [PYTHON, os.path.join(source, "tools/devcp/devcp.py"), "serve", "--dir",
         os.path.join(work, "plane"), "--address", "auto", "--sync-scenario", scenario,
         "--journal", journal], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        ready_path = os.path.join(work, "plane", "ready.json")
        if not wait_for(lambda: os.path.exists(ready_path) or plane.poll() is not None, 20):
            return fail("the development control plane did not start")
        if not os.path.exists(ready_path):
            if plane.returncode == SKIP:
                print("SKIP: the development control plane could not bind port 443")
                return SKIP
            return fail("the development control plane exited with %d" % plane.returncode)
        with open(ready_path, encoding="utf-8") as f:
            ready = json.load(f)

        engine = os.path.join(work, "engine", "osqueryi")
        os.mkdir(os.path.dirname(engine), 0o755)
        shutil.copyfile(os.path.join(source, "tools/devosquery/osqueryi.py"), engine)
        os.chmod(engine, 0o755)
        digest = hashlib.sha256(read(engine)).hexdigest()
        # The packaged file with its example line filled in.
        options_file = os.path.join(work, "quenlow-agent.default")
        with open(default_file, encoding="utf-8") as f:
            packaged = f.read()
        if not re.search(r'^QUENLOW_AGENT_OPTIONS=""$', packaged, re.M):
            return fail("the packaged options file does not set QUENLOW_AGENT_OPTIONS=\"\"")
        with open(options_file, "w", encoding="utf-8") as f:
            f.write(packaged.replace(
                'QUENLOW_AGENT_OPTIONS=""',
                'QUENLOW_AGENT_OPTIONS="--osquery-path %s --osquery-sha256 %s '
                '--interval-seconds 10"' % (engine, digest)))

        # --- enroll --------------------------------------------------------
        state = os.path.join(work, "state")
        done = subprocess.run(setpriv + [agent, "enroll", "--server-url", ready["url"],
                                         "--token-file", ready["token_file"],
                                         "--server-job-key-file", ready["server_job_key_file"],
                                         "--ca-file", ready["ca_file"], "--state-dir", state],
                              env=env, capture_output=True, timeout=120)
        if done.returncode != 0:
            return fail("enroll under the unit's capabilities exited with %d: %s" % (
                done.returncode, done.stderr.decode(errors="replace")))

        # --- the service, as the unit starts it -------------------------------
        command = exec_start(settings, environment_file(options_file), agent, state)
        notify_path = os.path.join(work, "notify")
        notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        notify.bind(notify_path)
        notify.settimeout(0.2)
        messages = []

        def notified(word):
            try:
                while True:
                    messages.extend(notify.recv(4096).decode().split("\n"))
            except (socket.timeout, BlockingIOError):
                pass
            return word in messages

        trace_path = os.path.join(work, "trace")
        service = subprocess.Popen(
            ["strace", "-f", "-qq", "-e", "signal=none", "-o", trace_path] + setpriv + command,
            env=dict(env, NOTIFY_SOCKET=notify_path), stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        try:
            if not wait_for(lambda: notified("READY=1") or service.poll() is not None, 60):
                ok = fail("the service did not report READY=1")
            agent_pid = None
            if service.poll() is None:
                agent_pid = agent_process(service.pid, agent)
            if agent_pid is not None:
                with open("/proc/%d/status" % agent_pid, encoding="utf-8") as f:
                    caps = dict(line.split(":\t", 1) for line in f if line.startswith("Cap"))
                for name in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
                    if int(caps[name], 16) != 0:
                        ok = fail("the running agent has %s %s" % (name, caps[name].strip()))
                print("running agent's capabilities: %s" % ", ".join(
                    "%s %s" % (n, v.strip()) for n, v in sorted(caps.items())))
            # Two cycles: the second carries the first one's job results.
            if not wait_for(lambda: syncs(journal) >= 2 or service.poll() is not None, 90):
                ok = fail("the service did not sync twice (%d)" % syncs(journal))
        finally:
            if service.poll() is None:
                os.kill(agent_pid or service.pid, signal.SIGTERM)
            out, err = service.communicate(timeout=120)
        if service.returncode != 0:
            ok = fail("the service exited with %d: %s" % (service.returncode,
                                                          err.decode(errors="replace")))
        if not notified("STOPPING=1"):
            ok = fail("the service did not report STOPPING=1 (messages: %s)" % messages)

        ok = check_cycle(state, journal) and ok

        # --- what systemd would have refused ------------------------------------
        trace = Trace(trace_path)
        refused = sorted(set(trace.calls) - admitted)
        if refused:
            ok = fail("system calls outside the unit's SystemCallFilter=: %s" % ", ".join(
                "%s (%d)" % (call, trace.calls[call]) for call in refused))
        print("%d distinct system calls, all admitted by the unit's filter" % len(trace.calls)
              if not refused else "%d distinct system calls" % len(trace.calls))
        if deny_write_execute and trace.writable_executable:
            ok = fail("writable and executable memory, which MemoryDenyWriteExecute= refuses: %s"
                      % trace.writable_executable[:3])
        return 0 if ok else 1
    finally:
        if plane.poll() is None:
            plane.terminate()
            plane.wait(10)


def agent_process(strace_pid, agent):
    """The agent's pid below strace (setpriv becomes the agent)."""
    def find():
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry, encoding="utf-8") as f:
                    parent = int(f.read().rsplit(")", 1)[1].split()[1])
                if parent == strace_pid and os.readlink("/proc/%s/exe" % entry) == agent:
                    return int(entry)
            except (OSError, ValueError, IndexError):
                continue
        return None
    found = []
    wait_for(lambda: found.append(find()) or found[-1] is not None, 10)
    return found[-1]


def syncs(journal):
    if not os.path.exists(journal):
        return 0
    return len([line for line in read(journal).splitlines() if b'"answered"' in line])


def check_cycle(state, journal):
    ok = True
    log = b"".join(read(os.path.join(state, name)) for name in os.listdir(state)
                   if name.startswith("quenlow.log") and not name.endswith(".lock"))
    for needle in (b"action=transport.certificate_renewed",
                   b"action=job.finished", b"verb=patch.apply outcome=refused"):
        if needle not in log:
            ok = fail("the action log lacks %s" % needle.decode())
    verbs = {}  # job id -> verb, from the replies
    results = {}  # verb -> job result
    with open(journal, encoding="utf-8") as f:
        for line in f:
            entry = json.loads(line)
            verbs.update((job["id"], job["verb"]) for job in entry.get("jobs") or [])
            for event in entry.get("events", []):
                if event["kind"] == "job_result":
                    results[verbs.get(event["body"]["job_id"])] = event["body"]
    for verb, status in (("monitoring.snapshot", "succeeded"), ("inventory.collect", "succeeded"),
                         ("metrics.report", "succeeded"), ("patch.apply", "refused")):
        body = results.get(verb)
        if body is None:
            ok = fail("no job result for %s reached the control plane" % verb)
        elif body.get("status") != status:
            ok = fail("%s ended %s: %s" % (verb, body.get("status"), json.dumps(body)[:400]))
    # The engine's rows, not an "unavailable" in their place.
    snapshot = results.get("monitoring.snapshot", {}).get("result", {})
    if not snapshot.get("processes") or '"unavailable"' in json.dumps(snapshot):
        ok = fail("the monitoring snapshot lacks the engine's answers: %s" %
                  json.dumps(snapshot)[:600])
    return ok


def main():
    if len(sys.argv) < 5:
        print(__doc__)
        return 2
    agent, source, unit, default_file = (os.path.abspath(a) for a in sys.argv[1:5])
    if os.geteuid() != 0:
        print("SKIP: setpriv changes the bounding set only as root")
        return SKIP
    for tool in ("setpriv", "strace", "systemd-analyze"):
        if shutil.which(tool) is None:
            print("SKIP: %s is not installed" % tool)
            return SKIP
    try:
        import cryptography  # noqa: F401
    except ImportError:
        print("SKIP: /usr/bin/python3 has no cryptography package")
        return SKIP
    work = tempfile.mkdtemp(prefix="quenlow-unit-sandbox.")
    try:
        return run(agent, source, unit, default_file, work)
    except (subprocess.TimeoutExpired, OSError) as error:
        fail(str(error))
        return 1
    finally:
        if "--keep" in sys.argv[5:]:
            print("files kept in " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
