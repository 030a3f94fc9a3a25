#!/usr/bin/python3
"""Fleet runner: many real agents against one development control plane.

  fleet.py run [--agent PATH] [--agents N] [--interval-seconds S] [--work DIR] [--keep]
               [--steady-cycles K] [--outage-cycles K] [--outage-kind down|frozen]
               [--recovery-cycles K] [--restart-cycles K] [--seed S] [--report FILE]
  fleet.py run --short [--agent PATH]
  fleet.py report --work DIR [--report FILE]
  fleet.py model [--agents N] [--interval-seconds S] [--cycles K] [--cycle-work-ms MS]

`run` enrolls N agents (each with a state directory of its own) against one
control plane and runs them with a short interval through three scenarios:
a steady state with the agents started at random moments (heartbeats on kept
connections, then every reply closing its connection, then a signed job in
every reply), a control-plane outage (killed, or frozen with SIGSTOP) and its
recovery, and a fleet-wide restart with every agent started in the same
second. It records the control plane's journal and traffic log and samples
/proc, prints the figures (arrivals per second, reply latency, bytes per
sync, CPU per cycle, memory) and checks what must always hold: every agent
enrolls, syncs once per cycle and every cycle outside the outage, loses no
event, stops cleanly, and no process outlives the run. Exit status 0 when all
of that held, 1 when not, 77 when the control plane cannot run here.

Everything runs in a private network and PID namespace of its own (user
namespace too when not root), so that port 443 needs no privilege and no
process can outlive the run. `--short` is the quick form (20 agents, well
under a minute: no restart, a one-interval outage).

`report` computes the figures and checks of a run kept with --keep again.
`model` computes, without agents, how the cycle's jitter spreads a fleet
that starts all at once, by the agent's own delay rule.
"""

import argparse
import concurrent.futures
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
DEFAULT_AGENT = os.path.join(ROOT, "build", "release", "src", "main", "quenlow-agent")
PYTHON = "/usr/bin/python3"
SKIP = 77
INSIDE = "QUENLOW_FLEET_INSIDE"
TICKS = os.sysconf("SC_CLK_TCK")
SYNC_PATH = "/api/v1/agent/sync"
# Slack on top of interval + jitter before a gap between two cycles counts as
# a missed cycle: a loaded machine delays a cycle, it does not skip one.
CYCLE_SLACK_S = 15
# Intervals after the last agent started that count as the start-up rather
# than the steady state.
SETTLE_CYCLES = 10

sys.path.insert(0, HERE)
import fleet_figures as figures  # noqa: E402


class Skip(Exception):
    pass


class Stop(Exception):
    pass


def log(text):
    sys.stdout.write("fleet: %s\n" % text)
    sys.stdout.flush()


def read_jsonl(path):
    entries = []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                line = line.strip()
                if line:
                    try:
                        entries.append(json.loads(line))
                    except ValueError:
                        pass  # a line cut short by a killed control plane
    except FileNotFoundError:
        pass
    return entries


# The namespace around the run.

def loopback_up():
    """Brings up lo in the fresh network namespace (SIOCGIFFLAGS/SIOCSIFFLAGS)."""
    import fcntl
    import socket
    import struct
    request = struct.pack("16sH14x", b"lo", 0)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        flags = struct.unpack("16sH14x", fcntl.ioctl(s, 0x8913, request))[1]
        fcntl.ioctl(s, 0x8914, struct.pack("16sH14x", b"lo", flags | 0x1))


def namespace_command():
    unshare = shutil.which("unshare")
    if unshare is None:
        return None
    flags = ["--net", "--pid", "--fork", "--kill-child", "--mount-proc"]
    if os.geteuid() != 0:
        flags = ["--map-root-user"] + flags
    return [unshare] + flags


def die_with_parent():
    import ctypes
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def processes_mentioning(text):
    """Processes (other than this one) whose command line holds `text`."""
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                command = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if text in command:
            found.append((int(name), command.strip()))
    return found


def run_outside(args, argv):
    """Starts the run again inside its namespaces, then makes sure that
    nothing it started is left."""
    if subprocess.run([PYTHON, "-c", "import cryptography"], capture_output=True).returncode:
        log("skipped: the development control plane needs python3-cryptography")
        return SKIP
    command = namespace_command()
    if command is None:
        log("skipped: unshare is not installed")
        return SKIP
    probe = subprocess.run(command + ["true"], capture_output=True)
    if probe.returncode != 0:
        log("skipped: no private namespaces here: %s"
            % probe.stderr.decode("utf-8", "replace").strip())
        return SKIP
    work = os.path.abspath(args.work) if args.work else tempfile.mkdtemp(prefix="quenlow-fleet.")
    os.makedirs(work, exist_ok=True)
    if os.listdir(work):
        log("the work folder %s is not empty" % work)
        return 2
    inner = []
    skip = False
    for a in argv:
        if not skip and a not in ("--keep", "--work") and not a.startswith("--work="):
            inner.append(a)
        skip = a == "--work"
    inner += ["--work", work]
    environment = dict(os.environ, **{INSIDE: "1"})
    # unshare ignores SIGINT and SIGTERM while it waits; killing it takes the
    # whole namespace with it (--kill-child), and so does this process's end.
    namespace = subprocess.Popen(command + [PYTHON, os.path.abspath(__file__)] + inner,
                                 env=environment, preexec_fn=die_with_parent)

    def end_namespace(number, frame):
        namespace.kill()
    signal.signal(signal.SIGTERM, end_namespace)
    signal.signal(signal.SIGINT, end_namespace)
    status = namespace.wait()
    if status < 0:
        log("stopped by signal %d" % -status)
        status = 1
    # The agents (and the shells they start from) name the run's copy of the
    # program, the control plane its folder. The kernel ends what was left in
    # a namespace whose first process died, but not at once.
    deadline = time.monotonic() + 10
    while True:
        left = processes_mentioning(os.path.join(work, "bin", "quenlow-agent")) + \
            processes_mentioning(os.path.join(work, "control-plane"))
        if not left or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    for pid, _ in left:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if left:
        log("FAILED: %d processes outlived the run: %s" % (len(left), left[:5]))
        status = status or 1
    else:
        log("no process of the run is left")
    if args.keep or status not in (0, SKIP):
        log("files kept in %s" % work)
    else:
        shutil.rmtree(work, ignore_errors=True)
    return status


# The control plane.

class Plane:
    def __init__(self, work, recorded=False):
        self.folder = os.path.join(work, "control-plane")
        self.scenario = os.path.join(work, "scenario.json")
        self.journal = os.path.join(work, "journal.jsonl")
        self.traffic = os.path.join(work, "traffic.jsonl")
        self.output_path = os.path.join(work, "devcp.out")
        self.process = None
        self.starts = 0
        self.ready = None
        if not recorded:
            self.answer({"acknowledge": "all"})

    def answer(self, reply):
        """Every sync from now on gets this reply (the file is read per sync)."""
        with open(self.scenario + ".tmp", "w", encoding="utf-8") as out:
            json.dump({"default": reply}, out)
        os.replace(self.scenario + ".tmp", self.scenario)

    def start(self, address="auto"):
        ready_path = os.path.join(self.folder, "ready.json")
        if os.path.exists(ready_path):
            os.unlink(ready_path)
        self.starts += 1
        with open(self.output_path, "ab") as output:
            self.process = subprocess.Popen(
                [PYTHON, DEVCP, "serve", "--dir", self.folder, "--address", address,
                 "--sync-scenario", self.scenario, "--journal", self.journal,
                 "--traffic-log", self.traffic, "--job-id-prefix", "r%d-" % self.starts],
                stdin=subprocess.DEVNULL, stdout=output, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 120
        while not os.path.exists(ready_path):
            if self.process.poll() is not None:
                if self.process.returncode == SKIP:
                    raise Skip("the development control plane cannot bind its port")
                raise RuntimeError("the development control plane did not start; see %s"
                                   % self.output_path)
            if time.monotonic() > deadline:
                raise RuntimeError("the development control plane did not start in time")
            time.sleep(0.05)
        with open(ready_path, encoding="utf-8") as f:
            self.ready = json.load(f)
        return time.time()

    def pid(self):
        return self.process.pid if self.process and self.process.poll() is None else None

    def kill(self):
        if self.process and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def freeze(self):
        os.kill(self.process.pid, signal.SIGSTOP)

    def thaw(self):
        os.kill(self.process.pid, signal.SIGCONT)

    def stop(self):
        if self.process and self.process.poll() is None:
            os.kill(self.process.pid, signal.SIGCONT)
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


# The agents.

class Agent:
    def __init__(self, binary, work, number, environment):
        self.binary = binary
        self.number = number
        self.folder = os.path.join(work, "agents", "%04d" % number)
        self.state_dir = os.path.join(self.folder, "state")
        self.output_path = os.path.join(self.folder, "output.txt")
        self.environment = environment
        self.asset_id = None
        self.process = None
        self.exit_statuses = []

    def enroll(self, ready):
        try:
            result = self._enroll(ready)
        except (OSError, subprocess.SubprocessError) as error:
            return "agent %d did not enroll: %s" % (self.number, error)
        text = result.stdout.decode("utf-8", "replace")
        if result.returncode == 0 and text.startswith("Enrolled asset "):
            self.asset_id = text.split()[2].rstrip(".")
            return None
        return "agent %d did not enroll (exit status %d): %s" % (
            self.number, result.returncode, result.stderr.decode("utf-8", "replace").strip())

    def _enroll(self, ready):
        return subprocess.run(
            [self.binary, "enroll", "--server-url", ready["url"],
             "--token-file", ready["token_file"],
             "--server-job-key-file", ready["server_job_key_file"],
             "--ca-file", ready["ca_file"], "--state-dir", self.state_dir],
            env=self.environment, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)

    def start(self, interval, gate):
        """Starts the agent behind `gate` (the read end of a pipe): it runs
        once it has read one line from there, so that the moment it starts
        does not depend on how long starting a process takes here."""
        with open(self.output_path, "ab") as output:
            self.process = subprocess.Popen(
                ["/bin/sh", "-c", 'read go || exit 0; exec "$0" "$@" </dev/null', self.binary,
                 "run", "--state-dir", self.state_dir, "--interval-seconds", str(interval)],
                env=self.environment, stdin=gate, stdout=output, stderr=subprocess.STDOUT)

    def pid(self):
        return self.process.pid if self.process and self.process.poll() is None else None

    def signal_stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()

    def reap(self, deadline):
        """Waits for the stop asked for; kills the agent after the deadline."""
        if self.process is None:
            return
        try:
            status = self.process.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            status = "killed after the stop timed out"
        self.exit_statuses.append(status)
        self.process = None

    def final_state(self):
        """The newest state generation that parses: (pending events, next
        event sequence)."""
        best = None
        for name in ("state-a.json", "state-b.json"):
            try:
                with open(os.path.join(self.state_dir, name), encoding="utf-8") as f:
                    state = json.load(f)
            except (OSError, ValueError):
                continue
            if best is None or state.get("generation", -1) > best.get("generation", -1):
                best = state
        if best is None:
            return None
        return len(best.get("pending_events", [])), best.get("next_event_sequence", 0)

    def local_log(self):
        entries = []
        try:
            with open(os.path.join(self.state_dir, "quenlow.log"), encoding="utf-8") as f:
                for line in f:
                    entry = dict(part.split("=", 1) for part in line.split() if "=" in part)
                    if "at_unix_ms" in entry:
                        entry["at"] = int(entry["at_unix_ms"]) / 1000
                        entries.append(entry)
        except OSError:
            pass
        return entries


# /proc.

def read_ticks(pid):
    with open("/proc/%d/stat" % pid, encoding="ascii", errors="replace") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def read_memory(pid):
    memory = {}
    with open("/proc/%d/smaps_rollup" % pid, encoding="ascii", errors="replace") as f:
        for line in f:
            name, _, rest = line.partition(":")
            if name in ("Rss", "Pss", "Private_Clean", "Private_Dirty"):
                memory[name] = int(rest.split()[0])
    return {"rss_kib": memory.get("Rss"), "pss_kib": memory.get("Pss"),
            "private_kib": memory.get("Private_Clean", 0) + memory.get("Private_Dirty", 0)}


def read_process(pid, with_memory):
    try:
        facts = {"pid": pid, "ticks": read_ticks(pid)}
        if with_memory:
            facts.update(read_memory(pid))
        return facts
    except (OSError, ValueError, IndexError):
        return None


def read_host():
    with open("/proc/stat", encoding="ascii") as f:
        values = [int(v) for v in f.readline().split()[1:]]
    idle = values[3] + (values[4] if len(values) > 4 else 0)
    return {"busy": sum(values[:8]) - idle, "total": sum(values[:8])}


# The run.

class Fleet:
    def __init__(self, args):
        self.args = args
        self.interval = args.interval_seconds
        self.work = args.work
        self.rng = random.Random(args.seed)
        self.problems = []
        self.samples = []
        self.marks = {}
        self.next_sample = 0.0
        self.plane = Plane(self.work)
        binary_dir = os.path.join(self.work, "bin")
        os.makedirs(binary_dir, exist_ok=True)
        # A copy of its own, so that a rebuild cannot change the program
        # under a long run.
        self.binary = os.path.join(binary_dir, "quenlow-agent")
        shutil.copy2(args.agent, self.binary)
        environment = dict(os.environ, NO_PROXY="*")
        for name in ("HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", INSIDE):
            environment.pop(name, None)
        self.agents = [Agent(self.binary, self.work, n, environment)
                       for n in range(args.agents)]
        for agent in self.agents:
            os.makedirs(agent.folder)
        self.load_average = None
        self.jobs_given = False
        self.jobs_ended = 0.0

    @classmethod
    def from_record(cls, work):
        """The fleet of a finished run, from what it left in its work
        folder, to compute its figures again."""
        with open(os.path.join(work, "run.json"), encoding="utf-8") as f:
            record = json.load(f)
        fleet = cls.__new__(cls)
        fleet.args = argparse.Namespace(**record["args"])
        fleet.interval = fleet.args.interval_seconds
        fleet.work = work
        fleet.marks = record["marks"]
        fleet.samples = record["samples"]
        fleet.problems = record["problems"]
        fleet.load_average = record["load_average"]
        fleet.plane = Plane(work, recorded=True)
        fleet.agents = []
        for recorded in record["agents"]:
            agent = Agent(None, work, recorded["number"], None)
            agent.asset_id = recorded["asset_id"]
            agent.exit_statuses = recorded["exit_statuses"]
            fleet.agents.append(agent)
        return fleet

    def record(self):
        with open(os.path.join(self.work, "run.json"), "w", encoding="utf-8") as out:
            json.dump({"args": vars(self.args), "marks": self.marks, "samples": self.samples,
                       "problems": self.problems, "load_average": self.load_average,
                       "agents": [{"number": a.number, "asset_id": a.asset_id,
                                   "exit_statuses": a.exit_statuses} for a in self.agents]},
                      out)

    # Bookkeeping while it runs.

    def mark(self, name):
        self.marks[name] = time.time()
        return self.marks[name]

    def sample(self, with_memory=True):
        agents = {}
        for agent in self.agents:
            pid = agent.pid()
            if pid is not None:
                facts = read_process(pid, with_memory)
                if facts is not None:
                    agents[pid] = facts
        plane = read_process(self.plane.pid(), with_memory) if self.plane.pid() else None
        self.samples.append({"t": time.time(), "agents": agents, "plane": plane,
                             "host": read_host()})
        self.next_sample = time.time() + self.interval / 2

    def wait_until(self, deadline):
        while True:
            now = time.time()
            if now >= self.next_sample:
                self.sample()
            for agent in self.agents:
                if agent.process is not None and agent.process.poll() is not None:
                    self.problems.append("agent %d ended by itself with exit status %s"
                                         % (agent.number, agent.process.returncode))
                    agent.exit_statuses.append(agent.process.returncode)
                    agent.process = None
            if now >= deadline:
                return
            time.sleep(max(0.01, min(0.25, deadline - now, self.next_sample - now)))

    def stop_agents(self):
        for agent in self.agents:
            agent.signal_stop()
        deadline = time.monotonic() + 90
        for agent in self.agents:
            agent.reap(deadline)

    # The scenarios.

    def enroll(self):
        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            for problem in pool.map(lambda a: a.enroll(self.plane.ready), self.agents):
                if problem:
                    self.problems.append(problem)
        enrolled = sum(1 for a in self.agents if a.asset_id)
        log("%d of %d agents enrolled in %.1f s" % (enrolled, len(self.agents),
                                                     time.monotonic() - started))
        self.agents = [a for a in self.agents if a.asset_id]

    def steady(self):
        """The agents start at random moments within one interval; then
        heartbeats on kept connections, then every reply closing its
        connection, then a signed job in every reply (the quick form: jobs
        only)."""
        i = self.interval
        cycles = self.args.steady_cycles
        if self.args.short:
            plan = [("jobs", cycles)]
        else:
            quarter = max(1, cycles // 4)
            plan = [("heartbeat", max(1, cycles - 2 * quarter)), ("closing", quarter),
                    ("jobs", quarter)]
        replies = {"heartbeat": {"acknowledge": "all"},
                   "closing": {"acknowledge": "all", "close": True},
                   "jobs": self.job_reply()}
        self.answer(replies[plan[0][0]])
        gate = self.spawn()
        self.sample()
        start = self.mark("steady_start")
        for offset in sorted(self.rng.uniform(0, i) for _ in self.agents):
            self.wait_until(start + offset)
            os.write(gate, b"\n")
        os.close(gate)
        self.wait_until(start + i)
        self.mark("steady_all_started")
        for name, count in plan:
            self.answer(replies[name])
            self.phase(name, time.time(), count * i)
        self.mark("steady_end")

    def spawn(self):
        """Starts every agent's process, waiting at its gate; returns the
        gate's write end: one line lets one agent go."""
        read_end, write_end = os.pipe()
        started = time.monotonic()
        for agent in self.agents:
            agent.start(self.interval, read_end)
        os.close(read_end)
        log("%d agent processes ready to go in %.1f s" % (len(self.agents),
                                                         time.monotonic() - started))
        return write_end

    def job_reply(self):
        return {"acknowledge": "all", "jobs": [{"verb": "metrics.report"}]}

    def phase(self, name, start, seconds):
        self.marks[name + "_start"] = start
        self.wait_until(start + seconds)
        self.sample()
        self.mark(name + "_end")
        log("%s: %d s" % (name, seconds))

    def outage(self):
        i = self.interval
        self.sample()
        self.mark("outage_start")
        if self.args.outage_kind == "frozen":
            self.plane.freeze()
        else:
            self.plane.kill()
        self.answer({"acknowledge": "all"})
        self.wait_until(self.marks["outage_start"] + self.args.outage_cycles * i)
        if self.args.outage_kind == "frozen":
            self.plane.thaw()
            self.marks["recovered"] = time.time()
        else:
            self.marks["recovered"] = self.plane.start(self.plane.ready["address"])
        log("outage (%s): %.1f s" % (self.args.outage_kind,
                                     self.marks["recovered"] - self.marks["outage_start"]))
        self.wait_until(self.marks["recovered"] + self.args.recovery_cycles * i)
        self.sample()
        self.mark("recovery_end")

    def restart(self):
        i = self.interval
        self.sample()
        self.stop_agents()
        self.mark("restart_stopped")
        gate = self.spawn()
        self.mark("restart_start")
        os.write(gate, b"\n" * len(self.agents))
        os.close(gate)
        self.mark("restart_spawned")
        log("restart: %d agents let go at once" % len(self.agents))
        self.sample()
        # Two intervals more: starting all at once takes a while here.
        self.wait_until(self.marks["restart_start"] + (self.args.restart_cycles + 2) * i)
        self.sample()
        self.mark("restart_end")

    def answer(self, reply):
        """Every sync from now on gets this reply; notes when jobs stopped."""
        if self.jobs_given and not reply.get("jobs"):
            self.jobs_ended = time.time()
        self.jobs_given = bool(reply.get("jobs"))
        self.plane.answer(reply)

    def drain(self):
        """When jobs went out within the last cycle, one more cycle of every
        agent without jobs, so that their results come back before the
        agents stop."""
        i = self.interval
        self.answer({"acknowledge": "all"})
        until = self.jobs_ended + i + max(i // 10, 1) + 2
        if until > time.time():
            self.wait_until(until)
            self.mark("drained")

    def run(self):
        self.plane.start()
        log("control plane at %s; work folder %s" % (self.plane.ready["url"], self.work))
        self.enroll()
        if not self.agents:
            return
        self.steady()
        if self.args.outage_cycles > 0:
            self.outage()
        if self.args.restart_cycles > 0:
            self.restart()
        self.drain()
        self.sample()
        self.mark("end")
        with open("/proc/loadavg", encoding="ascii") as f:
            self.load_average = f.read().split()[:3]
        self.stop_agents()
        self.plane.stop()

    def cleanup(self):
        for agent in self.agents:
            if agent.process is not None and agent.process.poll() is None:
                agent.process.kill()
                agent.process.wait()
        self.plane.stop()

    # What it found.

    def report(self):
        journal = read_jsonl(self.plane.journal)
        traffic = read_jsonl(self.plane.traffic)
        syncs = [e for e in traffic if e.get("path") == SYNC_PATH and e.get("status") == 200]
        m = self.marks
        i = self.interval
        report = {"agents": len(self.agents), "interval_seconds": i,
                  "seed": self.args.seed, "marks": m,
                  "load_average_at_end": self.load_average or ["?"] * 3}

        def times(start, end):
            return [e["start_unix_ms"] / 1000 for e in syncs
                    if start <= e["start_unix_ms"] / 1000 < end]

        if "steady_all_started" in m:
            windows = {}
            for name, start, end in self.steady_windows():
                arrivals = figures.arrival_figures(times(start, end), start, end)
                arrivals["random_arrivals_reference"] = figures.random_arrivals_peak_over_mean(
                    arrivals["arrivals"], arrivals["seconds"])
                arrivals["latency"] = figures.latency_figures(traffic, start, end)
                windows[name] = arrivals
            report["steady"] = {"windows": windows, "cpu": self.cpu_figures(syncs),
                                "memory": self.memory()}
        report["bytes_per_sync"] = figures.bytes_table(traffic)
        report["event_bytes"] = figures.event_sizes(journal)
        if "recovered" in m:
            windows = report.get("steady", {}).get("windows", {})
            reference = windows.get("settled") or windows.get("jobs") or windows.get("start-up")
            report["outage"] = self.outage_figures(journal, syncs, times, reference)
        if "restart_start" in m:
            report["restart"] = self.restart_figures(syncs)
        report["checks"] = self.checks(journal, traffic)
        report["problems"] = self.problems
        return report

    def steady_windows(self):
        """(name, start, end) of the steady state's parts: the first
        intervals after the start, the settled rest of the heartbeat phase,
        and the closing and jobs phases without their first interval (it
        still shows the phase before)."""
        m = self.marks
        i = self.interval
        settle = SETTLE_CYCLES * i
        windows = []
        if "heartbeat_end" in m:
            start = m["steady_all_started"]
            windows.append(("start-up", start, min(start + settle, m["heartbeat_end"])))
            if m["heartbeat_end"] > start + settle + i:
                windows.append(("settled", start + settle, m["heartbeat_end"]))
        for name in ("closing", "jobs"):
            if name + "_start" in m and m[name + "_end"] > m[name + "_start"] + i:
                windows.append((name, m[name + "_start"] + i, m[name + "_end"]))
        return windows

    def cpu_figures(self, syncs):
        rows = {}
        for name in ("heartbeat", "closing", "jobs"):
            if name + "_start" not in self.marks:
                continue
            # The first interval of a phase still shows the one before.
            start = self.marks[name + "_start"] + (self.interval if name != "heartbeat" else 0)
            cpu = figures.cpu_between(self.samples, start, self.marks[name + "_end"], TICKS)
            if cpu is None:
                continue
            count = len([e for e in syncs if cpu["from"] <= e["start_unix_ms"] / 1000
                         < cpu["to"]])
            if count:
                cpu["syncs"] = count
                cpu["agent_cpu_ms_per_cycle"] = round(cpu["agent_cpu_s"] * 1000 / count, 2)
                cpu["agent_cpu_share_per_agent"] = round(
                    cpu["agent_cpu_s"] / cpu["seconds"] / max(1, cpu["agents"]), 5)
                if cpu["plane_cpu_s"] is not None:
                    cpu["plane_cpu_ms_per_sync"] = round(cpu["plane_cpu_s"] * 1000 / count, 2)
                    cpu["plane_cpu_share"] = round(cpu["plane_cpu_s"] / cpu["seconds"], 3)
            rows[name] = cpu
        return rows

    def memory(self):
        steady = [s for s in self.samples if s["agents"] and s.get("plane")
                  and self.marks.get("steady_all_started", 0) <= s["t"]
                  <= self.marks.get("steady_end", 0)]
        if not steady:
            return {}
        largest = max(steady, key=lambda s: sum(a.get("rss_kib") or 0
                                               for a in s["agents"].values()))
        return figures.memory_figures(largest)

    def outage_figures(self, journal, syncs, times, steady_arrivals):
        m = self.marks
        i = self.interval
        recovered = m["recovered"]
        first = {}
        for entry in sorted(journal, key=lambda e: e.get("time_unix_ms", 0)):
            if entry.get("outcome") == "answered" and entry["time_unix_ms"] / 1000 >= recovered:
                first.setdefault(entry["asset_id"], entry)
        carried = sum(len(e.get("event_ids") or []) for e in first.values())
        failed = 0
        for agent in self.agents:
            failed += sum(1 for e in agent.local_log() if e.get("action") ==
                          "transport.sync_failed" and m["outage_start"] <= e["at"])
        window = (recovered, recovered + i)
        after = figures.arrival_figures(times(*window), *window)
        figures_ = {"kind": self.args.outage_kind,
                    "seconds": round(recovered - m["outage_start"], 1),
                    "failed_syncs": failed,
                    "agents_back": len(first),
                    "events_in_first_sync_back": carried,
                    "first_interval_after": after,
                    "latency_first_interval_after": figures.latency_figures(
                        [e for e in syncs], *window)}
        if steady_arrivals and steady_arrivals.get("peak_per_s"):
            figures_["peak_over_steady_peak"] = round(
                after.get("peak_per_s", 0) / steady_arrivals["peak_per_s"], 2)
        # Each interval of the recovery: its busiest second over N/I.
        settled_rate = len(self.agents) / i
        peaks = []
        t = recovered
        while t + i <= m.get("recovery_end", recovered):
            bins = figures.per_second(times(t, t + i), t, t + i)
            peaks.append(round(max(bins) / settled_rate, 2) if bins else None)
            t += i
        figures_["recovery_peak_over_mean"] = peaks
        return figures_

    def restart_figures(self, syncs):
        m = self.marks
        i = self.interval
        by_asset = {}
        for entry in syncs:
            t = entry["start_unix_ms"] / 1000
            if m["restart_start"] <= t < m["restart_end"]:
                by_asset.setdefault(entry.get("asset_id"), []).append(t)
        if not by_asset:
            return {}
        per_agent = [sorted(v) for v in by_asset.values()]
        # Cycle k is the interval k after the first sync of the restarted
        # fleet (starting takes a while when all start at once); the last
        # interval, where later agents' syncs may be cut off, is left out.
        start = min(times[0] for times in per_agent)
        cycles = min(self.args.restart_cycles, int((m["restart_end"] - start) // i) - 1)
        rows = figures.restart_cycles(per_agent, start, i, cycles)
        # What the jitter alone makes of the measured first cycle: each agent
        # from its own first sync on, by the agent's delay rule.
        ids = [asset for asset in by_asset if asset]
        modelled = figures.restart_cycles(
            figures.model_restart(ids, i, cycles + 2, self.cycle_work(syncs),
                                  starts=[min(by_asset[asset]) for asset in ids]),
            start, i, cycles)
        for row, model_row in zip(rows, modelled):
            row["model_peak_over_mean"] = model_row["peak_over_mean"]
        # The model's delays against the measured ones: the gap between an
        # agent's syncs is its delay plus its cycle's work.
        work = self.cycle_work(syncs)
        agreeing = total = 0
        for asset in ids:
            state = figures.jitter_seed(asset)
            ordered = sorted(by_asset[asset])
            for a, b in zip(ordered, ordered[1:]):
                state, delay = figures.next_delay(state, i)
                total += 1
                agreeing += abs(b - a - delay - work) < 0.5
        firsts = sorted(times[0] for times in per_agent)
        return {"first_sync_after_release_s": round(start - m["restart_spawned"], 2),
                "first_cycle_span_s": round(firsts[-1] - firsts[0], 2),
                "cycles": rows, "delays_as_modelled": "%d of %d" % (agreeing, total),
                "cycles_until_peak_over_mean_below_2": figures.cycles_until_below(rows),
                "model_cycles_until_below_2": figures.cycles_until_below(modelled),
                "latency_first_cycle": figures.latency_figures(syncs, start, start + i),
                "latency_later": figures.latency_figures(syncs, start + 3 * i,
                                                         m["restart_end"])}

    def cycle_work(self, syncs):
        """How much longer than its delay a cycle took on average in the
        steady state: the gap between two syncs of an agent is the delay
        plus the cycle's own work."""
        gaps = []
        last = {}
        end = self.marks.get("steady_end", 0)
        for entry in sorted(syncs, key=lambda e: e["start_unix_ms"]):
            t = entry["start_unix_ms"] / 1000
            if t >= end:
                break
            asset = entry.get("asset_id")
            if asset in last:
                gaps.append(t - last[asset])
            last[asset] = t
        return max(0.0, figures.mean(gaps) - self.interval) if gaps else 0.05

    def checks(self, journal, traffic):
        m = self.marks
        i = self.interval
        j = max(i // 10, 1)
        results = {}
        enrolled = len(self.agents) == self.args.agents
        results["every agent enrolled"] = enrolled

        outage = (m.get("outage_start"), m.get("recovered"))
        late = []
        extra = []
        failures = []
        never = []
        for agent in self.agents:
            entries = agent.local_log()
            cycles = []
            for entry in entries:
                action = entry.get("action")
                if action == "runtime.started":
                    cycles.append(None)  # a new run: no gap across it
                elif action == "collection.completed":
                    cycles.append({"at": entry["at"], "syncs": 0})
                elif action in ("transport.sync_succeeded", "transport.sync_failed"):
                    if not cycles or cycles[-1] is None:
                        extra.append("agent %d synced outside a cycle" % agent.number)
                        continue
                    cycles[-1]["syncs"] += 1
                    if action == "transport.sync_failed" and not (
                            outage[0] and outage[0] <= entry["at"] <= outage[1] + 1):
                        failures.append("agent %d: sync failed at %.1f, outside the outage"
                                        % (agent.number, entry["at"]))
            if not any(c and c["syncs"] for c in cycles):
                never.append(agent.number)
            for c in cycles:
                if c and c["syncs"] != 1:
                    extra.append("agent %d: %d sync attempts in the cycle at %.1f"
                                 % (agent.number, c["syncs"], c["at"]))
            for a, b in zip(cycles, cycles[1:]):
                if a is None or b is None:
                    continue
                spans_outage = outage[0] and a["at"] <= outage[1] and b["at"] >= outage[0]
                gap = b["at"] - a["at"]
                if gap < i - j - 0.2 or (gap > i + j + CYCLE_SLACK_S and not spans_outage):
                    late.append("agent %d: %.1f s between the cycles at %.1f and %.1f"
                                % (agent.number, gap, a["at"], b["at"]))
        results["every agent syncs once per cycle, every cycle outside the outage"] = \
            not (late or extra or failures or never)
        self.problems += late[:10] + extra[:10] + failures[:10] + [
            "agents that never synced: %s" % never[:10]] * bool(never)

        created = {}
        left = []
        for agent in self.agents:
            final = agent.final_state()
            if final is None:
                left.append("agent %d: no readable state" % agent.number)
                continue
            pending, sequence = final
            created[agent.asset_id] = sequence
            if pending:
                left.append("agent %d ended with %d events not delivered" % (agent.number,
                                                                             pending))
        accounting = figures.event_accounting(journal, traffic, created)
        results["no event lost"] = not (left or accounting["problems"])
        self.problems += left[:10] + accounting["problems"][:10]
        results["events"] = {k: v for k, v in accounting.items() if k != "problems"}

        clean = all(status == 0 for agent in self.agents for status in agent.exit_statuses)
        results["every agent stopped cleanly on SIGTERM"] = clean
        if not clean:
            self.problems.append("exit statuses: %s" % sorted(
                {str(s) for a in self.agents for s in a.exit_statuses}))
        return results


def print_report(report):
    out = sys.stdout
    i = report["interval_seconds"]
    out.write("\n== fleet of %d agents, interval %d s (load average at the end: %s)\n"
              % (report["agents"], i, " ".join(report["load_average_at_end"])))
    steady = report.get("steady")
    if steady:
        out.write("steady state: arrivals per second, peak/mean (random arrivals alone), "
                  "reply latency p50 / p99 / max:\n" if steady["windows"] else "steady state:\n")
        for name, a in steady["windows"].items():
            lat = a["latency"]
            out.write("  %-9s %5d syncs in %3d s: mean %5.1f, peak %3s, peak/mean %4s (%s); "
                      "%s / %s / %s ms\n"
                      % (name, a["arrivals"], a["seconds"], a.get("mean_per_s", 0),
                         a.get("peak_per_s"), a.get("peak_over_mean"),
                         a.get("random_arrivals_reference"), lat.get("p50_ms"),
                         lat.get("p99_ms"), lat.get("max_ms")))
        for name, cpu in steady["cpu"].items():
            if "agent_cpu_ms_per_cycle" not in cpu:
                continue
            out.write("  %s: agents %s ms CPU per cycle; control plane %s ms per sync "
                      "(%s of a core); machine busy %s\n"
                      % (name, cpu.get("agent_cpu_ms_per_cycle"),
                         cpu.get("plane_cpu_ms_per_sync"), cpu.get("plane_cpu_share"),
                         cpu.get("host_busy")))
        mem = steady["memory"]
        if mem:
            out.write("  memory: RSS %s MiB summed (%s MiB each), PSS %s MiB summed "
                      "(%s MiB each), private %s MiB each; control plane %s MiB\n"
                      % (mem.get("rss_sum_mib"), mem.get("rss_mean_mib"),
                         mem.get("pss_sum_mib"), mem.get("pss_mean_mib"),
                         mem.get("private_mean_mib"), mem.get("plane_rss_mib")))
    out.write("bytes per sync (bodies; wire = TLS and HTTP, without TCP/IP headers):\n")
    for row in report["bytes_per_sync"]:
        out.write("  %-20s %-17s %6d syncs: request %s, reply %s; wire in %s, out %s\n"
                  % (row["carried"], row["connection"], row["syncs"], row.get("request_bytes"),
                     row.get("reply_bytes"), row.get("wire_in"), row.get("wire_out")))
    out.write("events as sent (compact JSON, mean bytes): %s\n"
              % ", ".join("%s %s (%d)" % (kind, size, count)
                          for kind, (size, count) in sorted(report["event_bytes"].items())))
    outage = report.get("outage")
    if outage:
        after = outage["first_interval_after"]
        out.write("outage (%s, %s s): %d failed syncs; %d agents back, carrying %d events in "
                  "their first sync; first interval after: peak %s/s (%s x the steady peak), "
                  "mean %s/s\n" % (outage["kind"], outage["seconds"], outage["failed_syncs"],
                                   outage["agents_back"], outage["events_in_first_sync_back"],
                                   after.get("peak_per_s"), outage.get("peak_over_steady_peak"),
                                   after.get("mean_per_s")))
        out.write("  peak/mean of each interval after it: %s\n"
                  % " ".join(str(v) for v in outage["recovery_peak_over_mean"]))
    restart = report.get("restart")
    if restart:
        out.write("restart: first sync %s s after the agents were let go, the first cycle's "
                  "syncs within %s s\n" % (restart["first_sync_after_release_s"],
                                            restart["first_cycle_span_s"]))
        out.write("  cycle: spread sd / 90 % span (s), peak/s, peak/mean (model)\n")
        for row in restart["cycles"]:
            out.write("  %2d: %5.2f / %5.2f  %4d  %5.2f (%s)\n"
                      % (row["cycle"], row["spread_sd_s"], row["spread_90_s"],
                         row["peak_per_s"], row["peak_over_mean"] or 0,
                         row["model_peak_over_mean"]))
        out.write("  peak/mean stays under 2 from cycle %s on (model: %s); delays as the "
                  "model computes them: %s\n"
                  % (restart["cycles_until_peak_over_mean_below_2"],
                     restart["model_cycles_until_below_2"], restart["delays_as_modelled"]))
    checks = report["checks"]
    out.write("checks:\n")
    for name, value in checks.items():
        if isinstance(value, bool):
            out.write("  %-4s %s\n" % ("ok" if value else "FAIL", name))
    out.write("  events: %s\n" % json.dumps(checks.get("events")))
    for problem in report["problems"][:30]:
        out.write("  problem: %s\n" % problem)
    out.flush()


def run_inside(args):
    loopback_up()

    def stop(number, frame):
        raise Stop("signal %d" % number)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    fleet = Fleet(args)
    try:
        fleet.run()
    except Skip as skipped:
        log("skipped: %s" % skipped)
        return SKIP
    except Stop as stopped:
        log("stopped by %s" % stopped)
        return 1
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        fleet.cleanup()
    fleet.record()
    report = fleet.report()
    print_report(report)
    if args.report:
        with open(args.report, "w", encoding="utf-8") as out:
            json.dump(report, out, indent=1)
    held = all(v for v in report["checks"].values() if isinstance(v, bool))
    log("all checks held" if held else "FAILED")
    return 0 if held else 1


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    run = commands.add_parser("run", help="run a fleet of real agents")
    run.add_argument("--agent", default=DEFAULT_AGENT, help="the agent program (copied first)")
    run.add_argument("--agents", type=int, default=200)
    run.add_argument("--interval-seconds", type=int, default=10)
    run.add_argument("--steady-cycles", type=int, default=40,
                     help="intervals of steady state after the one the agents start in")
    run.add_argument("--outage-cycles", type=int, default=2,
                     help="intervals without a control plane (0: no outage)")
    run.add_argument("--outage-kind", choices=("down", "frozen"), default="down",
                     help="down: killed, connections refused; frozen: stopped with SIGSTOP, "
                     "requests wait")
    run.add_argument("--recovery-cycles", type=float, default=4,
                     help="intervals after the control plane is back")
    run.add_argument("--restart-cycles", type=int, default=20,
                     help="intervals after a fleet-wide restart (0: no restart)")
    run.add_argument("--short", action="store_true",
                     help="the quick form: 20 agents, jobs from the start, an outage of one "
                     "interval, recovery 1.5, no restart")
    run.add_argument("--seed", type=int, default=None)
    run.add_argument("--work", help="folder for everything the run writes (default: a new "
                     "one in /tmp, removed at the end unless --keep or a check failed)")
    run.add_argument("--keep", action="store_true")
    run.add_argument("--report", help="write the figures and checks as JSON here")
    again = commands.add_parser("report", help="compute the figures of a kept run again")
    again.add_argument("--work", required=True, help="the kept work folder of the run")
    again.add_argument("--report", help="write the figures and checks as JSON here")
    model = commands.add_parser("model", help="how the jitter spreads a fleet started at once")
    model.add_argument("--agents", type=int, default=100000)
    model.add_argument("--interval-seconds", type=int, default=60)
    model.add_argument("--cycles", type=int, default=30)
    model.add_argument("--cycle-work-ms", type=float, default=50)
    model.add_argument("--start-spread-s", type=float, default=1.0)
    args = parser.parse_args(argv)

    if args.command == "model":
        result = figures.model(args.agents, args.interval_seconds, args.cycles,
                               args.cycle_work_ms / 1000, args.start_spread_s)
        print("fleet-wide restart of %d agents, interval %d s, all started within %.1f s:"
              % (args.agents, args.interval_seconds, args.start_spread_s))
        print("cycle  spread sd (s)  90 % span (s)  peak/s  peak/mean")
        for row in result["cycles"]:
            print("%5d  %13.2f  %13.2f  %6d  %9.2f" % (row["cycle"], row["spread_sd_s"],
                                                      row["spread_90_s"], row["peak_per_s"],
                                                      row["peak_over_mean"]))
        print("peak/mean stays under 2 from cycle %s on"
              % result["cycles_until_peak_over_mean_below_2"])
        return 0

    if args.command == "report":
        fleet = Fleet.from_record(os.path.abspath(args.work))
        report = fleet.report()
        print_report(report)
        if args.report:
            with open(args.report, "w", encoding="utf-8") as out:
                json.dump(report, out, indent=1)
        return 0 if all(v for v in report["checks"].values() if isinstance(v, bool)) else 1

    if args.short:
        args.agents = 20 if "--agents" not in argv else args.agents
        args.steady_cycles = 0
        args.outage_cycles = 1
        args.recovery_cycles = 1.5
        args.restart_cycles = 0
    if args.seed is None:
        args.seed = random.randrange(1 << 30)
        argv = argv + ["--seed", str(args.seed)]
    if not os.path.isfile(args.agent):
        log("no agent program at %s" % args.agent)
        return 2
    args.agent = os.path.abspath(args.agent)
    if os.environ.get(INSIDE) == "1":
        return run_inside(args)
    log("seed %d" % args.seed)
    return run_outside(args, argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
