#!/usr/bin/python3
"""Crash harness: runs the real agent against the development control plane,
kills it with SIGKILL at random moments and checks after every round that
the agent kept its promises (crash_checks.py lists them).

  crash_harness.py --agent PATH [--engine PATH] [--rounds N] [--minutes M] [--seed S]
                   [--work DIR] [--keep] [--keep-going]

An agent whose name ends in ".exe" is the Windows program: it runs under
Wine (in the prefix WINEPREFIX names, whose server already runs) and
--engine names the stand-in query engine built for Windows
(fake_osquery_engine.exe, which records its runs like recording_engine.sh).

A round writes the control plane's reply for the agent's next sync
(crash_plan.py), starts `quenlow-agent run`, kills it at the round's kill
point (a random time; the moment a chosen log line appears; inside the n-th
state commit, while its temporary file is written or right after it was
renamed into place; shortly after the control plane answered a sync, while
acknowledged events leave the queue; inside the inventory job's handler, that
is between "job.started" and "job.finished"; during a certificate renewal)
or lets the cycle end by itself, and then checks. The output names the seed, the rounds
run, the kill points reached and every violation with its round; the same
seed replays the same plans (the timing of the kills differs from run to
run). Exit status: 0 without violation, 1 with one, 77 when the control
plane cannot run here (no python3-cryptography, port 443 not bindable).
"""

import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
DEVCP = os.path.join(ROOT, "tools", "devcp", "devcp.py")
ENGINE = os.path.join(HERE, "recording_engine.sh")
WINE = "wine"
SKIP = 77
CANNOT_BIND = 77
PYTHON = "/usr/bin/python3"
# A kill point that is not reached by then (the cycle went another way) is
# replaced by a kill at this time, or at 2.5 times the longest recent natural
# cycle when that is longer (a slower machine, a sanitizer build).
FALLBACK_KILL_S = 1.5
# Under Wine a cycle takes about three times as long (each start of the
# engine is a Windows process start, about half a second): planned kill
# times and the fallback stretch by this factor.
WINE_TIME_SCALE = 3.0
# Lines of the agent's output that are a finding in themselves: a sanitizer
# report, or a warning (nothing in these rounds should fail).
BAD_OUTPUT = (b"Sanitizer", b"runtime error", b"Quenlow agent: ")

try:
    import crash_checks  # noqa: E402 (needs python3-cryptography)
    import crash_plan  # noqa: E402
    import crash_process  # noqa: E402
except ImportError as missing:
    print("crash harness: skipped, %s" % missing)
    sys.exit(SKIP)


def loopback_up():
    """Brings up lo in a fresh network namespace (SIOCGIFFLAGS/SIOCSIFFLAGS)."""
    import fcntl
    import socket
    import struct
    request = struct.pack("16sH14x", b"lo", 0)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, 0x8913, request))[1]
        fcntl.ioctl(s, 0x8914, struct.pack("16sH14x", b"lo", flags | 0x1))


def in_private_namespace():
    """As a normal user, port 443 can be bound only inside a user and network
    namespace of one's own: the harness starts itself again in one."""
    if os.environ.get("QUENLOW_CRASH_NAMESPACE") == "1":
        loopback_up()  # (the harness is root inside its namespace)
        return False
    if os.geteuid() == 0:
        return False
    unshare = shutil.which("unshare")
    if unshare is None:
        return False
    environment = dict(os.environ, QUENLOW_CRASH_NAMESPACE="1")
    status = subprocess.run([unshare, "-rn", PYTHON] + sys.argv, env=environment).returncode
    sys.exit(status)


def windows_path(path):
    """The path a Windows process under Wine reaches `path` by (drive Z:)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def now_ms():
    return int(time.time() * 1000)


class ControlPlane:
    def __init__(self, work):
        self.folder = os.path.join(work, "control-plane")
        self.scenario = os.path.join(work, "scenario.json")
        self.journal = os.path.join(work, "journal.jsonl")
        self.request_log = os.path.join(work, "requests.jsonl")
        self.write_scenario({"default": {"acknowledge": "all"}})
        self.output = open(os.path.join(work, "devcp.out"), "ab")
        self.process = subprocess.Popen(
            [PYTHON, DEVCP, "serve", "--dir", self.folder, "--address", "auto",
             "--sync-scenario", self.scenario, "--journal", self.journal,
             "--request-log", self.request_log], stdout=self.output, stderr=subprocess.STDOUT)
        ready = os.path.join(self.folder, "ready.json")
        deadline = time.monotonic() + 60
        while not os.path.exists(ready):
            if self.process.poll() is not None:
                status = self.process.returncode
                self.output.close()
                raise SystemExit(SKIP if status == CANNOT_BIND else 1)
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the development control plane did not start")
            time.sleep(0.05)
        with open(ready, encoding="utf-8") as f:
            self.ready = json.load(f)

    def write_scenario(self, scenario):
        with open(self.scenario + ".tmp", "w", encoding="utf-8") as out:
            json.dump(scenario, out)
        os.replace(self.scenario + ".tmp", self.scenario)

    def syncs_so_far(self):
        try:
            with open(self.journal, "rb") as f:
                return sum(1 for _ in f)
        except FileNotFoundError:
            return 0

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.output.close()


class Harness:
    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.state_dir = os.path.join(work, "state")
        self.engine_dir = os.path.join(work, "engine")
        os.makedirs(self.engine_dir)
        self.wine = args.agent.endswith(".exe")
        self.time_scale = WINE_TIME_SCALE if self.wine else 1.0
        # Paths as the agent names them: under Wine, Windows paths.
        self.native = windows_path if self.wine else (lambda path: path)
        engine = args.engine if self.wine else ENGINE
        # A copy of its own, so that editing the checkout does not change the
        # approved engine under a long run.
        self.engine = os.path.join(self.engine_dir, os.path.basename(engine))
        shutil.copyfile(engine, self.engine)
        os.chmod(self.engine, 0o755)
        self.engine_digest = subprocess.run(["sha256sum", self.engine], capture_output=True,
                                            check=True).stdout.decode().split()[0]
        self.environment = dict(os.environ, NO_PROXY="*",
                                QUENLOW_CRASH_ENGINE_DIR=self.native(self.engine_dir))
        self.command = [args.agent]
        self.wine_markers = None
        if self.wine:
            self.command = [WINE, args.agent]
            self.environment["QUENLOW_FAKE_ENGINE"] = "record"
            # The Windows form of the work folder names the agent (its state
            # folder) and the engine (its path), and no Linux process.
            self.wine_markers = [windows_path(work) + "\\"]
        for name in ("HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"):
            self.environment.pop(name, None)
        self.agent_output = os.path.join(work, "agent.out")
        self.plane = ControlPlane(work)
        self.book = crash_plan.JobBook()
        self.kills = {}
        self.reached = {}
        self.natural_cycles = []
        # Under Wine: children whose interrupted start Wine left in its
        # loader (crash_process explains).
        self.start_residue = 0
        self.request_log_offset = 0

    def enroll(self):
        ready = self.plane.ready
        native = self.native
        subprocess.run(self.command + [
            "enroll", "--server-url", ready["url"], "--token-file", native(ready["token_file"]),
            "--server-job-key-file", native(ready["server_job_key_file"]),
            "--ca-file", native(ready["ca_file"]), "--state-dir", native(self.state_dir)],
            env=self.environment, check=True, stdout=subprocess.DEVNULL, timeout=120)
        self.checker = crash_checks.Checker(
            crash_checks.agent_status(self.command, native(self.state_dir), self.environment),
            self.state_dir,
            self.plane.journal, self.plane.request_log,
            os.path.join(self.engine_dir, "runs.jsonl"), ready["ca_file"], self.book)

    def run_round(self, number, state):
        rng = random.Random("%d:%d" % (self.args.seed, number))
        queued = [event["event_id"] for event in state["pending_events"]] if state else []
        ledger = (state or {}).get("job_ledger", {})
        reply, kill = crash_plan.plan_round(rng, number, self.args.seed, self.book, queued,
                                            ledger, now_ms(), self.args.job_lifetime_ms)
        self.plane.write_scenario({"first_sync": self.plane.syncs_so_far(), "replies": [reply],
                                   "default": {"acknowledge": "all"}})
        arm = os.path.join(self.engine_dir, "kill-in-handler")
        if kill["strategy"] == "handler":
            open(arm, "w").close()
        with open(self.agent_output, "ab") as out:
            out.write(b"== round %d: %s\n" % (number, json.dumps(kill).encode()))
            output_offset = out.tell()
        arguments = self.command + ["run", "--state-dir", self.native(self.state_dir),
                                    "--osquery-path", self.native(self.engine),
                                    "--osquery-sha256", self.engine_digest]
        arguments += ["--once"] if kill["strategy"] == "once" else ["--interval-seconds", "10"]
        runs = os.path.join(self.engine_dir, "runs.jsonl")
        runs_offset = os.path.getsize(runs) if os.path.exists(runs) else 0
        watch = crash_process.DirectoryWatch([self.state_dir, self.work])
        try:
            agent = crash_process.AgentProcess(arguments, self.environment, self.agent_output,
                                               self.wine_markers)
            reached = self._kill_at(agent, watch, kill)
            status, hung = agent.stop(0 if agent.killed else 30)
            if self.wine and self._engine_ended_agent(runs, runs_offset):
                agent.killed, status = True, None
        finally:
            watch.close()
            if os.path.exists(arm):
                os.unlink(arm)
        with open(self.agent_output, "ab") as out:
            out.write(b"== round %d ended after %.3f s, reached %s, exit status %s\n"
                      % (number, agent.elapsed(), str(reached).encode(),
                         str(agent.process.returncode).encode()))
        strategy = kill["strategy"]
        if agent.killed and not hung:
            self.kills[strategy] = self.kills.get(strategy, 0) + 1
        if reached:
            self.reached[strategy] = self.reached.get(strategy, 0) + 1
        if strategy == "once" and not agent.killed:
            self.natural_cycles = (self.natural_cycles + [agent.elapsed()])[-20:]
        violations = self._bad_output(output_offset)
        if agent.start_residue:
            self.start_residue += len(agent.start_residue)
        if agent.leftovers:
            # The agent's job object ends the engine with the agent.
            violations.append("processes of the round outlived the agent by 10 s: %s"
                              % agent.leftovers)
        if hung:
            violations.append("the agent did not end its single cycle within 30 s")
        elif not agent.killed and status != 0:
            violations.append("the agent ended with status %s" % status)
        state, found = self.checker.check_round()
        return state, violations + found

    def _kill_at(self, agent, watch, kill):
        """Kills the agent at the round's kill point; returns whether the
        point itself was reached (rather than a fallback time)."""
        strategy = kill["strategy"]
        if strategy == "once":
            return True
        limit = kill.get("after_s", FALLBACK_KILL_S) * self.time_scale
        if "after_s" not in kill:
            limit = max([limit] + [2.5 * t for t in self.natural_cycles])
        log = os.path.join(self.state_dir, "quenlow.log")
        log_offset = os.path.getsize(log) if os.path.exists(log) else 0
        commits = 0
        while agent.running():
            remaining = limit - agent.elapsed()
            if remaining <= 0:
                agent.kill()
                return strategy == "timer"
            # A short wait: the agent may also die by itself (the engine kills
            # it inside the handler) without any file event.
            for folder, name, kind in watch.events(min(remaining, 0.02)):
                hit = False
                if strategy == "commit" and folder == self.state_dir:
                    if kind == "created" and name.endswith(".json.new"):
                        commits += 1
                        hit = kill["at"] == "created" and commits == kill["commit"]
                    elif kind == "renamed" and name.startswith("state-"):
                        hit = kill["at"] == "renamed" and commits == kill["commit"]
                elif strategy == "action" and name == "quenlow.log" and kind != "renamed":
                    with open(log, "rb") as f:
                        f.seek(log_offset)
                        hit = (" action=%s " % kill["action"]).encode() in f.read()
                elif strategy == "renewal" and folder != self.state_dir:
                    hit = name == "requests.jsonl" and self._renewal_requested()
                elif strategy == "reply" and folder != self.state_dir:
                    hit = name == "journal.jsonl"
                if hit:
                    if kill.get("delay_s"):
                        time.sleep(kill["delay_s"])
                    agent.kill()
                    return True
        return strategy == "handler" and agent.process.returncode is not None

    @staticmethod
    def _engine_ended_agent(runs, offset):
        """Whether the Windows engine ended the agent with TerminateProcess
        in this round (under Wine the agent's exit status does not show it)."""
        if not os.path.exists(runs):
            return False
        with open(runs, "rb") as f:
            f.seek(offset)
            return b'"ends_agent":true' in f.read()

    def _bad_output(self, offset):
        with open(self.agent_output, "rb") as f:
            f.seek(offset)
            lines = f.read().splitlines()
        return ["the agent wrote: %s" % line.decode("utf-8", "replace")[:300]
                for line in lines if any(bad in line for bad in BAD_OUTPUT)]

    def _renewal_requested(self):
        """Whether the request log has grown by a renewal request."""
        with open(self.plane.request_log, "rb") as f:
            f.seek(self.request_log_offset)
            data = f.read()
        self.request_log_offset += len(data)
        return b'"path": "/api/v1/agent/renew"' in data


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--agent", required=True,
                        help="the quenlow-agent program (quenlow-agent.exe: under Wine)")
    parser.add_argument("--engine", help="under Wine, the stand-in query engine "
                        "fake_osquery_engine.exe")
    parser.add_argument("--rounds", type=int, default=100)
    parser.add_argument("--seed", type=int, default=None, help="default: drawn, and printed")
    parser.add_argument("--job-lifetime-ms", type=int, default=crash_plan.JOB_LIFETIME_MS,
                        help="how long the jobs the control plane signs stay valid "
                        "(default %(default)s; shorter ones expire and are pruned within a "
                        "short run)")
    parser.add_argument("--minutes", type=float, default=None,
                        help="start no round after this many minutes")
    parser.add_argument("--work", help="work folder (default: a new temporary folder)")
    parser.add_argument("--keep", action="store_true", help="keep the work folder")
    parser.add_argument("--keep-going", action="store_true",
                        help="go on after a round with violations")
    args = parser.parse_args()
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1, 2 ** 31)
    if not os.access(args.agent, os.X_OK):
        sys.exit("crash harness: no agent program at %s" % args.agent)
    if args.agent.endswith(".exe"):
        if not args.engine or not os.path.isfile(args.engine):
            sys.exit("crash harness: under Wine, --engine names fake_osquery_engine.exe")
        if shutil.which(WINE) is None or "WINEPREFIX" not in os.environ:
            print("crash harness: skipped, no wine or no WINEPREFIX")
            return SKIP
        # No private namespace: the Wine server, outside it, makes the
        # agent's sockets. No subreaper: the Wine server ends the engine.
    else:
        in_private_namespace()
        crash_process.become_subreaper()
    work = args.work or tempfile.mkdtemp(prefix="quenlow-crash.")
    os.makedirs(work, exist_ok=True)
    print("crash harness: seed %d, %d rounds, work folder %s" % (args.seed, args.rounds, work),
          flush=True)
    try:
        harness = Harness(args, work)
    except SystemExit as stop:
        if stop.code == SKIP:
            print("crash harness: skipped, the development control plane cannot bind port 443")
        return stop.code
    failures = []
    started = time.monotonic()
    rounds = 0
    stop = []
    # SIGTERM or SIGINT ends the run after the round in progress, with the
    # figures printed.
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: stop.append(True))
    try:
        harness.enroll()
        state = None
        for number in range(1, args.rounds + 1):
            if stop or (args.minutes is not None
                        and time.monotonic() - started > args.minutes * 60):
                break
            state, violations = harness.run_round(number, state)
            rounds = number
            for violation in violations:
                failures.append((number, violation))
                print("VIOLATION in round %d (seed %d): %s" % (number, args.seed, violation),
                      flush=True)
            if violations and not args.keep_going:
                break
            if number % 100 == 0:
                print("crash harness: %d rounds, %.0f s" % (number, time.monotonic() - started),
                      flush=True)
    finally:
        harness.plane.stop()
    figures = dict(harness.checker.figures)
    kill_points = sum(harness.kills.values())
    print("crash harness: seed %d: %d rounds in %.0f s, %d kill points %s, reached %s, "
          "%d natural ends" % (args.seed, rounds, time.monotonic() - started, kill_points,
                               json.dumps(harness.kills, sort_keys=True),
                               json.dumps(harness.reached, sort_keys=True),
                               harness.reached.get("once", 0)))
    if harness.start_residue:
        figures["wine_start_residue"] = harness.start_residue
    print("crash harness: %s" % json.dumps(figures, sort_keys=True))
    if failures:
        print("crash harness: %d violations (seed %d, first in round %d); work folder kept: %s"
              % (len(failures), args.seed, failures[0][0], work))
        return 1
    print("crash harness: no violation")
    if not args.keep and not args.work:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
