#!/usr/bin/python3
"""Secrets canaries: the real agent enrols against the development control
plane with a recognisable enrollment token, runs cycles with signed jobs, a
query engine and two certificate renewals, and every output it makes is
searched for its secrets: the token, the agent signing key and each mTLS
private key it held.

Searched, and required clean: standard output and error of every command,
the local action log and its rotations, the control plane's journal (the
events the agent sent) and request log (the token only where enrollment
sends it), the `status` document, and the command lines and environments
of the query engine's runs (a stand-in that records them, then hands over
to the development engine).

Where gdb is installed (and works: it needs CAP_SYS_PTRACE, as the agent
makes itself non-dumpable), cores of the enrolling agent (its reply held
back), of an agent that has just enrolled (stopped in exit(), after its
command returned) and of a running agent that has just replaced its mTLS
key are searched too, and the counts are printed: the live token, signing
key and mTLS key are expected in memory while enrolling. The enrolled agent
must hold no copy of the token, and the running agent none of what it never
read (the token, the enrollment key) or has replaced (the key before its
renewal): those would be copies that it, libcurl or OpenSSL failed to wipe.

Usage: secret_canaries_test.py AGENT SOURCE_DIR [--keep] [--no-core]
Exit status 0 when clean, 1 on a finding, 77 when this machine cannot run
the test (no python3-cryptography, port 443 cannot be bound).
"""

import base64
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIP = 77
ROTATION_BYTES = 5_242_880
KEEP_FILES = "--keep" in sys.argv[3:]
NO_CORE = "--no-core" in sys.argv[3:]
ENROLL_PAUSE = 8  # seconds; the agent's whole-request limit is 30
PYTHON = "/usr/bin/python3"


def fail(message):
    print("FAIL: " + message)
    return False


class Secret:
    """A secret and the byte forms it could take in an output."""

    def __init__(self, name, forms):
        self.name = name
        self.forms = [(label, form) for label, form in forms if form]

    def hits(self, data):
        return {label: data.count(form) for label, form in self.forms if data.count(form)}


def token_secret(token):
    return Secret("enrollment token", [("text", token.encode())])


def signing_key_secret(hex_text):
    seed = bytes.fromhex(hex_text)
    return Secret("agent signing key", [
        ("hex", hex_text.lower().encode()),
        ("HEX", hex_text.upper().encode()),
        ("raw", seed),
        ("base64", base64.b64encode(seed).rstrip(b"=")),
    ])


def mtls_key_secret(name, pem):
    from cryptography.hazmat.primitives import serialization
    key = serialization.load_pem_private_key(pem.encode(), password=None)
    scalar = key.private_numbers().private_value.to_bytes(32, "big")
    der = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    # The PEM lines that carry bytes of the private scalar (64 characters
    # encode 48 bytes of the DER); the others hold only the fixed header and
    # the public key.
    body = [line for line in pem.splitlines() if line and not line.startswith("-----")]
    start = der.find(scalar)
    forms = [("pem line %d" % (n + 1), line.encode()) for n, line in enumerate(body)
             if n * 48 < start + 32 and start < (n + 1) * 48]
    forms += [("der", der), ("scalar", scalar), ("scalar reversed", scalar[::-1]),
              ("scalar hex", scalar.hex().encode())]
    return Secret(name, forms)


def newest_state(state_dir):
    best = None
    for name in ("state-a.json", "state-b.json"):
        path = os.path.join(state_dir, name)
        if os.path.exists(path):
            with open(path, encoding="utf-8") as f:
                state = json.load(f)
            if best is None or state["generation"] > best["generation"]:
                best = state
    return best


def pad_log(state_dir):
    """Brings the log to the rotation size: the next line rotates it."""
    path = os.path.join(state_dir, "quenlow.log")
    size = os.path.getsize(path)
    line = b"# filler so that the next entry rotates the log\n"
    with open(path, "ab") as log:
        while size < ROTATION_BYTES:
            log.write(line)
            size += len(line)


def wait_for(predicate, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Canaries:
    def __init__(self, agent, source, work):
        self.agent = agent
        self.source = source
        self.work = work
        self.state = os.path.join(work, "state")
        self.plane_dir = os.path.join(work, "plane")
        self.scenario = os.path.join(work, "scenario.json")
        self.journal = os.path.join(work, "journal.jsonl")
        self.requests = os.path.join(work, "requests.jsonl")
        self.engine_record = os.path.join(work, "engine-runs.jsonl")
        self.outputs = []  # (where, bytes)
        self.env = dict(os.environ, NO_PROXY="127.0.0.0/8,localhost")
        self.plane = None

    def set_scenario(self, reply):
        with open(self.scenario, "w", encoding="utf-8") as f:
            json.dump({"default": reply}, f)

    def start_plane(self, token):
        self.set_scenario({"acknowledge": "all"})
        # The enrollment reply is held back for a while: time to take a core
        # of the enrolling agent.
        self.plane = subprocess.Popen(
            [PYTHON, os.path.join(self.source, "tools/devcp/devcp.py"), "serve",
             "--dir", self.plane_dir, "--address", "auto", "--token", token,
             "--sync-scenario", self.scenario, "--journal", self.journal,
             "--request-log", self.requests, "--misbehave", "slow-body=%d" % ENROLL_PAUSE],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        ready = os.path.join(self.plane_dir, "ready.json")
        if not wait_for(lambda: os.path.exists(ready) or self.plane.poll() is not None, 20):
            raise RuntimeError("the development control plane did not start")
        if not os.path.exists(ready):
            return None
        with open(ready, encoding="utf-8") as f:
            return json.load(f)

    def stop_plane(self):
        if self.plane and self.plane.poll() is None:
            self.plane.terminate()
            self.plane.wait(10)

    def write_engine(self):
        """The query engine stand-in: records its command line and
        environment, then becomes the development engine."""
        path = os.path.join(self.work, "osqueryi")
        engine = os.path.join(self.source, "tools/devosquery/osqueryi.py")
        with open(path, "w", encoding="utf-8") as f:
            f.write("#!%s -I\n" % PYTHON)
            f.write("import json, os, sys\n")
            f.write("with open(%r, 'a') as out:\n" % self.engine_record)
            f.write("    out.write(json.dumps({'argv': sys.argv, 'environ': dict(os.environ)})"
                    " + '\\n')\n")
            f.write("os.execv(%r, [%r, '-I', %r] + sys.argv[1:])\n" % (PYTHON, PYTHON, engine))
        os.chmod(path, 0o755)
        import hashlib
        digest = hashlib.sha256(read(path)).hexdigest()
        return ["--osquery-path", path, "--osquery-sha256", digest]

    def agent_run(self, name, args, expect=0):
        done = subprocess.run([self.agent] + args, env=self.env, capture_output=True, timeout=120)
        self.outputs.append((name + " stdout", done.stdout))
        self.outputs.append((name + " stderr", done.stderr))
        if done.returncode != expect:
            raise RuntimeError("%s exited with %d: %s" % (name, done.returncode,
                                                         done.stderr.decode(errors="replace")))
        return done

    def logged(self, action):
        """How often `action` stands in the log and its rotations."""
        return sum(read(os.path.join(self.state, name)).count(action.encode())
                   for name in os.listdir(self.state)
                   if name.startswith("quenlow.log") and not name.endswith(".lock"))

    def syncs(self):
        if not os.path.exists(self.journal):
            return 0
        return len(read(self.journal).splitlines())


def run(agent, source, work):
    from cryptography.hazmat.primitives import serialization  # noqa: F401 (checked early)

    c = Canaries(agent, source, work)
    token = "qlw-canary-token-" + os.urandom(12).hex()
    try:
        ready = c.start_plane(token)
        if ready is None:
            code = c.plane.returncode
            print("SKIP: the development control plane could not bind port 443 (exit %d)" % code)
            return SKIP if code == SKIP else 1
        token_file = os.path.join(work, "token")
        with open(os.open(token_file, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w") as f:
            f.write(token + "\n")
        engine = c.write_engine()

        enroll_args = ["enroll", "--server-url", ready["url"], "--token-file", token_file,
                       "--server-job-key-file", ready["server_job_key_file"],
                       "--ca-file", ready["ca_file"], "--state-dir", c.state]
        enrolling = subprocess.Popen([agent] + enroll_args, env=c.env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        try:
            # The request has arrived and its reply is held back: the agent
            # holds the token, its new signing key and its first mTLS key.
            sent = wait_for(lambda: os.path.exists(c.requests) and
                            b"/api/v1/agent/enroll\"" in read(c.requests), 20)
            enroll_core = take_core(enrolling.pid, work) if sent else None
        finally:
            out, err = enrolling.communicate(timeout=60)
            c.outputs.append(("enroll stdout", out))
            c.outputs.append(("enroll stderr", err))
        if enrolling.returncode != 0:
            raise RuntimeError("enroll exited with %d: %s" % (enrolling.returncode, err.decode()))
        enrolled = newest_state(c.state)
        secrets = [token_secret(token),
                   signing_key_secret(enrolled["agent_signing_key_hex"]),
                   mtls_key_secret("mTLS key 1 (enrollment)", enrolled["client_private_key_pem"])]

        # A second enrollment, into a state directory of its own, stopped
        # when its command has returned: the token has served its purpose.
        enrolled_core = None
        if not NO_CORE and shutil.which("gdb"):
            second = os.path.join(work, "state-second")
            enrolled_core = core_at_exit(
                c, [agent] + enroll_args[:-1] + [second], work, "enroll (second)")
            if enrolled_core and "path" in enrolled_core:
                state = newest_state(second)
                if state is None:
                    raise RuntimeError("the second enrollment wrote no state")
                enrolled_core["secrets"] = [
                    token_secret(token),
                    signing_key_secret(state["agent_signing_key_hex"]),
                    mtls_key_secret("its mTLS key", state["client_private_key_pem"])]

        # Two single cycles: jobs that start the query engine, a refused
        # mutating verb, and a renewal in the first.
        jobs = [{"verb": "monitoring.snapshot"}, {"verb": "inventory.collect"},
                {"verb": "metrics.report"}, {"verb": "patch.apply"}]
        pad_log(c.state)
        c.set_scenario({"acknowledge": "all", "jobs": jobs, "renew_certificate": True})
        c.agent_run("run --once (1)", ["run", "--once", "--state-dir", c.state] + engine)
        c.set_scenario({"acknowledge": "all", "jobs": jobs})
        c.agent_run("run --once (2)", ["run", "--once", "--state-dir", c.state] + engine)
        renewed = newest_state(c.state)
        if renewed["client_private_key_pem"] == enrolled["client_private_key_pem"]:
            raise RuntimeError("the first cycle did not renew the certificate")
        secrets.append(mtls_key_secret("mTLS key 2 (first renewal)",
                                       renewed["client_private_key_pem"]))

        # A running agent renews again; its core is taken after the renewal.
        pad_log(c.state)
        c.set_scenario({"acknowledge": "all", "jobs": jobs, "renew_certificate": True})
        syncs_before = c.syncs()
        renewals_before = c.logged("transport.certificate_renewed")
        runner = subprocess.Popen([agent, "run", "--interval-seconds", "3600", "--state-dir",
                                   c.state] + engine, env=c.env, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        run_core = None
        try:
            if not wait_for(lambda: c.syncs() > syncs_before and c.logged(
                    "transport.certificate_renewed") > renewals_before, 60):
                raise RuntimeError("the running agent did not sync and renew")
            time.sleep(0.5)  # the cycle ends with the renewal step; then it waits
            latest = newest_state(c.state)
            secrets.append(mtls_key_secret("mTLS key 3 (second renewal, live)",
                                           latest["client_private_key_pem"]))
            run_core = take_core(runner.pid, work)
        finally:
            runner.send_signal(signal.SIGTERM)
            out, err = runner.communicate(timeout=60)
            c.outputs.append(("run stdout", out))
            c.outputs.append(("run stderr", err))
        if runner.returncode != 0:
            raise RuntimeError("run exited with %d: %s" % (runner.returncode, err.decode()))

        c.agent_run("status", ["status", "--state-dir", c.state])
        c.stop_plane()

        # What the agent left outside its state files.
        for name in sorted(os.listdir(c.state)):
            if name.startswith("quenlow.log"):
                c.outputs.append(("log " + name, read(os.path.join(c.state, name))))
        c.outputs.append(("control-plane journal", read(c.journal)))
        for line in read(c.requests).splitlines():
            entry = json.loads(line)
            where = "control-plane request " + entry.get("path", "?")
            if entry.get("path") == "/api/v1/agent/enroll":
                # Enrollment sends the token to the control plane by design.
                line = line.replace(token.encode(), b"")
            c.outputs.append((where, line))
        if not os.path.exists(c.engine_record):
            raise RuntimeError("the query engine stand-in never ran")
        engine_runs = read(c.engine_record)
        c.outputs.append(("query engine argv and environ", engine_runs))

        clean = check(c.outputs, secrets)
        rotations = [n for n in os.listdir(c.state) if n.startswith("quenlow.log.")
                     and not n.endswith(".lock")]
        print("searched %d outputs (%d log rotations, %d query engine runs, %d syncs) for %d "
              "secrets" % (len(c.outputs), len(rotations), len(engine_runs.splitlines()),
                           c.syncs(), len(secrets)))
        report_core("enrolling agent, enrollment reply pending", enroll_core, secrets[:3])
        if enrolled_core is None:
            print("core of the enrolled agent: not taken (%s)" % (
                "--no-core" if NO_CORE else "gdb is not installed"))
        else:
            enrolled_hits = report_core("enrolled agent, in exit()", enrolled_core,
                                        enrolled_core.get("secrets", []))
            if enrolled_hits and enrolled_hits.get(secrets[0].name):
                clean = fail("the token left in the enrolled agent's memory: %s" % (
                    enrolled_hits[secrets[0].name]))
        run_hits = report_core("running agent, after replacing mTLS key 2 by key 3", run_core,
                               secrets)
        # That process never read the token or key 1, and wiped key 2 when
        # it installed key 3: any copy of them is one it failed to wipe.
        for gone in (secrets[0], secrets[2], secrets[3]):
            if run_hits and run_hits.get(gone.name):
                clean = fail("%s left in the running agent's memory: %s" % (
                    gone.name, run_hits[gone.name]))
        return 0 if clean else 1
    finally:
        c.stop_plane()


def check(outputs, secrets):
    clean = True
    for where, data in outputs:
        for secret in secrets:
            hits = secret.hits(data)
            if hits:
                clean = fail("%s found in %s: %s" % (secret.name, where, hits))
    return clean


def take_core(pid, work):
    """A core of the running process by gcore: its path, an error text, or
    None when gcore is not installed."""
    if NO_CORE:
        return {"error": "not taken (--no-core)"}
    gcore = shutil.which("gcore")
    if gcore is None:
        return None
    prefix = os.path.join(work, "core-%d" % pid)
    done = subprocess.run([gcore, "-o", prefix, str(pid)], capture_output=True, timeout=120)
    path = "%s.%d" % (prefix, pid)
    if done.returncode != 0 or not os.path.exists(path):
        return {"error": "gcore failed (exit %d): %s" % (
            done.returncode, (done.stderr or done.stdout).decode(errors="replace").strip()[-400:])}
    return {"path": path}


def core_at_exit(c, command, work, name):
    """Runs `command` under gdb, stopped in exit() once its command body has
    returned, and takes its core there: the core's path, or an error text.
    Whether the command succeeded shows in the state it wrote."""
    path = os.path.join(work, "core-at-exit")
    done = subprocess.run(
        ["gdb", "-nx", "-batch", "-ex", "set startup-with-shell off",
         "-ex", "set breakpoint pending on", "-ex", "break exit", "-ex", "run",
         "-ex", "gcore " + path, "-ex", "kill", "--args"] + command,
        env=c.env, capture_output=True, timeout=120)
    c.outputs.append((name + " output under gdb", done.stdout))
    c.outputs.append((name + " stderr under gdb", done.stderr))
    if not os.path.exists(path):
        return {"error": "gdb took no core (exit %d): %s" % (
            done.returncode, (done.stderr or done.stdout).decode(errors="replace").strip()[-400:])}
    return {"path": path}


def report_core(what, core, secrets):
    """Prints the copies of each secret in the core (live ones are
    expected) and returns them by secret, or None without a core."""
    if core is None:
        print("core of the %s: not taken (gcore is not installed)" % what)
        return None
    if "error" in core:
        print("core of the %s: %s" % (what, core["error"]))
        return None
    data = read(core["path"])
    if not KEEP_FILES:
        os.remove(core["path"])
    print("core of the %s (%d bytes), copies found:" % (what, len(data)))
    found = {}
    for secret in secrets:
        found[secret.name] = secret.hits(data)
        print("  %-36s %s" % (secret.name, ", ".join(
            "%s %d" % kv for kv in sorted(found[secret.name].items())) or "none"))
    return found


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    try:
        import cryptography  # noqa: F401
    except ImportError:
        print("SKIP: /usr/bin/python3 has no cryptography package")
        return SKIP
    agent, source = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="quenlow-canaries.")
    try:
        return run(agent, source, work)
    except (RuntimeError, subprocess.TimeoutExpired) as error:
        fail(str(error))
        return 1
    finally:
        if KEEP_FILES:
            print("files kept in " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
