#!/usr/bin/env python3
"""The Windows agent under Wine, driven from the Linux side.

  wine_agent_test.py AGENT.EXE SOURCE_DIR CASE

CASE is one of:
  service-console  `service` started from a console is refused with status 2
  service-unenrolled  the service of an unenrolled state directory stops with 1064
  run-once         enroll against the development control plane, then two
                   `run --once` cycles: the first runs a signed job, the second
                   delivers its result
  service          the service: created, started, RUNNING, a cycle, stopped
                   within a bound, deleted
  interrupt        Ctrl+C (SIGINT to the Wine process) stops `run` in order
  interrupt-twice  a second Ctrl+C while a stalled sync is under way abandons
                   the exchange, and `run` still stops in order
  console-code-page  run in a console (a pseudo-terminal through `script`),
                   the agent leaves the console's output code page as it found
                   it, whichever way it ends; QUENLOW_CONSOLE_WITNESS names the
                   helper that stands for the operator's shell

WINEPREFIX names a prefix whose server already runs (ctest's wine.start).
Exits 77 (skipped) when the development control plane cannot run here.
"""

import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
STOPPED, START_PENDING, STOP_PENDING, RUNNING = 1, 2, 3, 4
SERVICE = "QuenlowAgent"
CONSOLE_REFUSAL = ("Quenlow agent: service command must be started by Windows Service "
                   "Control Manager\n")


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def wine(args, timeout=120):
    return subprocess.run(["wine"] + args, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout)


def poll(what, probe, timeout):
    """probe() until it returns something true; fails after `timeout` s."""
    deadline = time.monotonic() + timeout
    while True:
        value = probe()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(0.05)


class Agent:
    def __init__(self, exe, folder):
        self.exe = exe
        self.folder = folder
        self.state = os.path.join(folder, "state")

    def run(self, *args, timeout=120):
        done = wine([self.exe] + list(args), timeout=timeout)
        return done.returncode, done.stdout.decode("utf-8", "replace"), \
            done.stderr.decode("utf-8", "replace")

    def log(self):
        try:
            with open(os.path.join(self.state, "quenlow.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def actions(self):
        found = []
        for line in self.log().splitlines():
            action = re.search(r"(?:^| )action=(\S+)", line)
            if not action:
                raise Failure("unreadable log line: %r" % line)
            found.append(action.group(1))
        return found


class ControlPlane:
    """tools/devcp/devcp.py on a loopback address, port 443."""

    def __init__(self, source, folder, scenario=None, misbehave=None):
        self.dir = os.path.join(folder, "devcp")
        os.makedirs(self.dir)
        self.journal = os.path.join(self.dir, "journal.jsonl")
        args = ["/usr/bin/python3", os.path.join(source, "tools/devcp/devcp.py"), "serve",
                "--dir", self.dir, "--address", "auto", "--journal", self.journal]
        if misbehave is not None:
            args += ["--misbehave", misbehave]
        if scenario is not None:
            path = os.path.join(self.dir, "scenario.json")
            with open(path, "w") as f:
                json.dump(scenario, f)
            args += ["--sync-scenario", path]
        self.errors = open(os.path.join(self.dir, "stderr.txt"), "wb")
        self.process = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=self.errors)
        ready = os.path.join(self.dir, "ready.json")
        deadline = time.monotonic() + 60
        while not os.path.exists(ready):
            if self.process.poll() is not None:
                if self.process.returncode == SKIP:
                    raise SystemExit(SKIP)
                raise Failure("devcp ended with %d" % self.process.returncode)
            if time.monotonic() > deadline:
                raise Failure("devcp did not become ready within 60 s")
            time.sleep(0.05)
        with open(ready) as f:
            self.ready = json.load(f)

    def syncs(self):
        if not os.path.exists(self.journal):
            return []
        with open(self.journal) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.errors.close()


def enroll(agent, plane):
    r = plane.ready
    status, out, err = agent.run(
        "enroll", "--server-url", r["url"], "--token-file", windows_path(r["token_file"]),
        "--server-job-key-file", windows_path(r["server_job_key_file"]),
        "--ca-file", windows_path(r["ca_file"]), "--state-dir", windows_path(agent.state))
    check(status == 0, "enroll failed with %d: %s" % (status, err))


# --- the service control manager, through Wine's sc ----------------------

def sc(*args):
    done = wine(["sc"] + list(args), timeout=60)
    return done.returncode, done.stdout.decode("utf-8", "replace")


def query():
    """(state, win32 exit code, check point, wait hint), or None when the
    service is unknown. Every answer is also checked against the status
    record table: pending states carry check point 1 and a 45 s wait hint,
    the others neither."""
    code, out = sc("query", SERVICE)
    fields = {}
    for name, pattern in (("state", r"STATE\s*:\s*(\d+)"),
                          ("exit", r"WIN32_EXIT_CODE\s*:\s*(\d+)"),
                          ("check_point", r"CHECKPOINT\s*:\s*(0x[0-9a-fA-F]+|\d+)"),
                          ("wait_hint", r"WAIT_HINT\s*:\s*(0x[0-9a-fA-F]+|\d+)")):
        found = re.search(pattern, out)
        if found:
            fields[name] = int(found.group(1), 0)
    if code != 0 or "state" not in fields:
        return None
    answer = (fields["state"], fields.get("exit"), fields.get("check_point"),
              fields.get("wait_hint"))
    pending = answer[0] in (START_PENDING, STOP_PENDING)
    expected = (1, 45000) if pending else (0, 0)
    check(answer[2:] in (expected, (None, None)),
          "state %d reported check point and wait hint %s" % (answer[0], answer[2:]))
    return answer


def state_of(answer):
    return answer[0] if answer else None


class InstalledService:
    def __init__(self, agent, *options):
        sc("stop", SERVICE)
        sc("delete", SERVICE)
        command = '"%s" service --state-dir "%s"' % (windows_path(agent.exe),
                                                     windows_path(agent.state))
        if options:
            command += " " + " ".join(options)
        code, out = sc("create", SERVICE, "binPath=", command)
        check(code == 0, "sc create failed (%d): %s" % (code, out))

    def start(self, may_fail=False):
        code, out = sc("start", SERVICE)
        # Wine's sc start sometimes fails when the service has already
        # stopped again by the time it looks; the final state tells.
        check(code == 0 or may_fail, "sc start failed (%d): %s" % (code, out))

    def remove(self):
        sc("stop", SERVICE)
        poll("the service to stop before deletion",
             lambda: state_of(query()) in (STOPPED, None), 30)
        code, out = sc("delete", SERVICE)
        check(code == 0, "sc delete failed (%d): %s" % (code, out))
        check(query() is None, "the service is still known after sc delete")


# --- the cases ------------------------------------------------------------

def case_service_console(agent, source):
    status, out, err = agent.run("service", "--state-dir", windows_path(agent.state))
    check(status == 2, "exit status %d, expected 2" % status)
    check(out == "", "standard output: %r" % out)
    check(err == CONSOLE_REFUSAL, "standard error: %r" % err)


def case_service_unenrolled(agent, source):
    service = InstalledService(agent)
    try:
        service.start(may_fail=True)
        seen = []

        def stopped():
            answer = query()
            if answer and (not seen or seen[-1] != answer[0]):
                seen.append(answer[0])
            return answer if state_of(answer) == STOPPED else None

        final = poll("the unenrolled service to stop", stopped, 60)
        check(RUNNING not in seen, "an unenrolled service reported RUNNING: %s" % seen)
        # 1064 comes only from the service main function (a service that never
        # ran shows 1077).
        check(final[1] == 1064, "exit code %s, expected 1064 (states seen %s)" % (final[1], seen))
        check(agent.log() == "", "an unenrolled service wrote a log: %r" % agent.log())
        print("states seen: %s" % seen)
    finally:
        service.remove()


JOB_SCENARIO = {"replies": [{"acknowledge": "all", "jobs": [{"verb": "metrics.report",
                                                            "id": "job-wine-1"}]}]}


def case_run_once(agent, source):
    plane = ControlPlane(source, agent.folder, JOB_SCENARIO)
    try:
        enroll(agent, plane)
        for round_number in (1, 2):
            status, out, err = agent.run("run", "--state-dir", windows_path(agent.state),
                                         "--once")
            check(status == 0, "run --once %d failed with %d: %s" % (round_number, status, err))
            check(out == "", "run --once wrote to standard output: %r" % out)
        actions = agent.actions()
        for action, count in (("runtime.started", 2), ("collection.completed", 2),
                              ("transport.sync_succeeded", 2), ("job.started", 1),
                              ("job.finished", 1), ("runtime.stopped", 2)):
            check(actions.count(action) == count,
                  "%s %d times, expected %d: %s" % (action, actions.count(action), count, actions))
        syncs = plane.syncs()
        check(len(syncs) == 2, "%d syncs reached the control plane" % len(syncs))
        check(syncs[0]["job_ids"] == ["job-wine-1"], "first reply: %s" % syncs[0]["job_ids"])
        results = [e for e in syncs[1]["events"] if e["kind"] == "job_result"]
        check(len(results) == 1, "second sync carried %d job results" % len(results))
        body = results[0]["body"]
        check(json.dumps(body).find("job-wine-1") >= 0, "job result: %s" % body)
    finally:
        plane.stop()


def case_service(agent, source):
    plane = ControlPlane(source, agent.folder)
    service = None
    try:
        enroll(agent, plane)
        service = InstalledService(agent, "--interval-seconds", "10")
        seen = []

        def observe(wanted):
            answer = query()
            if answer and (not seen or seen[-1] != answer[0]):
                seen.append(answer[0])
            return answer if state_of(answer) == wanted else None

        service.start()
        poll("the service to report RUNNING", lambda: observe(RUNNING), 60)
        check(START_PENDING not in seen or seen.index(START_PENDING) < seen.index(RUNNING),
              "states seen: %s" % seen)
        check("runtime.started" in agent.actions(), "RUNNING before runtime.started")
        poll("one cycle with a successful sync",
             lambda: "transport.sync_succeeded" in agent.actions(), 60)
        check(agent.actions()[-1] != "runtime.stopped", "the service stopped by itself")
        # The cycle is over and the loop sleeps its 9 to 11 seconds: stop it.
        before = time.time()
        code, out = sc("stop", SERVICE)
        check(code == 0, "sc stop failed (%d): %s" % (code, out))
        final = poll("the service to stop", lambda: observe(STOPPED), 30)
        print("states seen: %s" % seen)
        check(final[1] == 0, "exit code %s after an orderly stop" % final[1])
        actions = agent.actions()
        check(actions.count("runtime.stopped") == 1, "runtime.stopped: %s" % actions)
        check(actions[-1] == "runtime.stopped", "last action: %s" % actions[-1])
        stopped_at = int(re.findall(r"at_unix_ms=(\d+) action=runtime\.stopped",
                                    agent.log())[-1]) / 1000
        # From before `sc stop` started (Wine needs about half a second to
        # start it) to the stop's log line: the stop request wakes the wait.
        took = stopped_at - before
        print("runtime.stopped %.3f s after sc stop was started" % took)
        check(took < 3, "the stop took %.2f s" % took)
        service.remove()
        service = None
    finally:
        if service is not None:
            service.remove()
        plane.stop()


def interrupted_run(agent, interrupt):
    """Starts `run`, waits for its first cycle, calls interrupt(process) and
    waits (up to 30 s) for the end; returns (exit status, standard error)."""
    process = subprocess.Popen(
        ["wine", agent.exe, "run", "--state-dir", windows_path(agent.state),
         "--interval-seconds", "10"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        poll("the first cycle", lambda: "collection.completed" in agent.actions(), 60)
        interrupt(process)
        _, err = process.communicate(timeout=30)
        return process.returncode, err
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def case_interrupt(agent, source):
    plane = ControlPlane(source, agent.folder)
    try:
        enroll(agent, plane)

        def ctrl_c(process):
            check(process.poll() is None, "run ended on its own")
            process.send_signal(signal.SIGINT)

        status, err = interrupted_run(agent, ctrl_c)
        check(status == 0, "run ended with %d after Ctrl+C: %r" % (status, err))
        check(agent.actions()[-1] == "runtime.stopped", "actions: %s" % agent.actions())
    finally:
        plane.stop()


def case_interrupt_twice(agent, source):
    # The plane sends the headers of its sync reply and then stalls.
    plane = ControlPlane(source, agent.folder, misbehave="sync-slow-body=60")
    try:
        enroll(agent, plane)
        second_sent = []

        def ctrl_c_twice(process):
            time.sleep(1)  # the sync is under way
            process.send_signal(signal.SIGINT)
            time.sleep(2)
            check(process.poll() is None, "the exchange was not left to run after one Ctrl+C")
            second_sent.append(time.monotonic())
            process.send_signal(signal.SIGINT)

        status, err = interrupted_run(agent, ctrl_c_twice)
        took = time.monotonic() - second_sent[0]
        check(status == 0, "run ended with %d after a second Ctrl+C: %r" % (status, err))
        print("run ended %.2f s after the second Ctrl+C" % took)
        check(took < 10, "the second Ctrl+C took %.2f s to stop run" % took)
        actions = agent.actions()
        check(actions.count("transport.sync_failed") == 1, "actions: %s" % actions)
        check("transport.sync_succeeded" not in actions, "actions: %s" % actions)
        check(actions[-1] == "runtime.stopped", "actions: %s" % actions)
    finally:
        plane.stop()


def case_console_code_page(agent, source):
    del source
    witness = os.environ.get("QUENLOW_CONSOLE_WITNESS")
    script = shutil.which("script")
    if not witness or not script:
        raise Skip("needs QUENLOW_CONSOLE_WITNESS and script (util-linux)")
    # Wine gives a program a console of its own only on a terminal.
    missing = windows_path(os.path.join(agent.folder, "missing"))
    for args in (["help"], ["bogus"], ["status", "--state-dir", missing]):
        command = shlex.join(["wine", witness, "850", windows_path(agent.exe)] + args)
        done = subprocess.run([script, "-qec", command, "/dev/null"], stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)
        # Wine's console draws on the terminal: a space may come as a cursor
        # move, and every character between cursor switches.
        shown = re.sub(r"\x1b\[\d*C", " ", done.stdout.decode("utf-8", "replace"))
        shown = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", shown)
        found = re.search(r"code page (\d+) -> (\d+), exit (\d+)", shown)
        check(found is not None, "the witness said %r" % shown[-2000:])
        print("%s: code page %s -> %s, exit %s" % (" ".join(args), *found.groups()))
        check(found.group(2) == "850", "after %s the console's code page is %s" %
              (" ".join(args), found.group(2)))


class Skip(Exception):
    pass


CASES = {
    "service-console": case_service_console,
    "service-unenrolled": case_service_unenrolled,
    "run-once": case_run_once,
    "service": case_service,
    "interrupt": case_interrupt,
    "interrupt-twice": case_interrupt_twice,
    "console-code-page": case_console_code_page,
}
NEEDS_CONTROL_PLANE = {"run-once", "service", "interrupt", "interrupt-twice"}


def main():
    if len(sys.argv) != 4 or sys.argv[3] not in CASES:
        sys.exit(__doc__)
    exe, source, name = sys.argv[1:]
    if shutil.which("wine") is None:
        print("wine is not installed")
        return SKIP
    if name in NEEDS_CONTROL_PLANE:
        probe = subprocess.run(["/usr/bin/python3", "-c", "import cryptography"],
                               capture_output=True)
        if probe.returncode != 0:
            print("/usr/bin/python3 with python3-cryptography is not available")
            return SKIP
        os.environ["NO_PROXY"] = "127.0.0.0/8,localhost"
    folder = tempfile.mkdtemp(prefix="quenlow-wine-")
    try:
        CASES[name](Agent(exe, folder), source)
    except Skip as skip:
        print("skipped: %s" % skip)
        return SKIP
    except Failure as failure:
        print("FAILED: %s" % failure)
        agent_log = os.path.join(folder, "state", "quenlow.log")
        devcp_errors = os.path.join(folder, "devcp", "stderr.txt")
        for title, path in (("agent log", agent_log), ("devcp standard error", devcp_errors)):
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as f:
                    print("--- %s ---\n%s" % (title, f.read()[-4000:]))
        return 1
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
