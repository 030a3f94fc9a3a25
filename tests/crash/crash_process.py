"""Starting the agent, watching its state directory and killing it.

The agent runs in a process group of its own; the harness is a child
subreaper, so the query engine the agent may have started becomes the
harness's child when the agent dies and can be killed and reaped with the
group. After `stop()` nothing of the round runs any more, so every file the
checks read is final.

Under Wine the Windows process is the Linux process `wine` became (the
loader execs itself, keeping the process id), so SIGKILL to that one
process ends the Windows process at any instruction, without any of its
handlers, like TerminateProcess or a power cut at that moment; a
`taskkill /F` would start a Wine process of its own first and land tenths
of a second after the kill point. The group is not killed: the engine
must end because the Windows kernel ends it (the agent's job object kills
its processes when its last handle closes, which the Wine server does when
it sees the agent's process gone), and `stop()` waits until no process
of the round is left, which also tells that the server has released
everything the agent held (its lock files above all).

One kind of process may remain under Wine without any fault of the agent:
a child whose start the agent's death interrupted, ended through the job
before its Linux process had reached the Wine server. That Linux process
then blocks for ever in Wine's loader, without having run an instruction
of the program (a race of Wine's own; Windows ends processes in the
kernel). It still shows the loader's command line, where a started
program shows its Windows one, and is counted apart as start residue.
"""

import ctypes
import ctypes.util
import os
import select
import signal
import struct
import subprocess
import time

PR_SET_CHILD_SUBREAPER = 36
IN_MODIFY = 0x002
IN_MOVED_TO = 0x080
IN_CREATE = 0x100
IN_NONBLOCK = 0o4000
IN_CLOEXEC = 0o2000000
EVENT_HEADER = struct.Struct("iIII")

_libc = ctypes.CDLL(ctypes.util.find_library("c"), use_errno=True)


def become_subreaper():
    if _libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "prctl(PR_SET_CHILD_SUBREAPER) failed")


class DirectoryWatch:
    """inotify on a few folders: which names were created, renamed into
    place or written, in the order the kernel saw it."""

    def __init__(self, folders):
        self.fd = _libc.inotify_init1(IN_NONBLOCK | IN_CLOEXEC)
        if self.fd < 0:
            raise OSError(ctypes.get_errno(), "inotify_init1 failed")
        self.folders = {}
        for folder in folders:
            wd = _libc.inotify_add_watch(self.fd, os.fsencode(folder),
                                         IN_CREATE | IN_MOVED_TO | IN_MODIFY)
            if wd < 0:
                raise OSError(ctypes.get_errno(), "inotify_add_watch failed: " + folder)
            self.folders[wd] = folder

    def events(self, timeout):
        """(folder, name, kind) tuples; kind is "created", "renamed" or
        "written". Waits at most `timeout` seconds for the first one."""
        ready, _, _ = select.select([self.fd], [], [], max(0.0, timeout))
        if not ready:
            return []
        try:
            data = os.read(self.fd, 65536)
        except BlockingIOError:
            return []
        found = []
        offset = 0
        while offset + EVENT_HEADER.size <= len(data):
            wd, mask, _, length = EVENT_HEADER.unpack_from(data, offset)
            raw = data[offset + EVENT_HEADER.size:offset + EVENT_HEADER.size + length]
            offset += EVENT_HEADER.size + length
            name = raw.split(b"\0", 1)[0].decode("utf-8", "replace")
            kind = ("created" if mask & IN_CREATE else "renamed" if mask & IN_MOVED_TO
                    else "written")
            found.append((self.folders.get(wd, ""), name, kind))
        return found

    def close(self):
        os.close(self.fd)


def in_wine_loader(pid):
    """Whether the process still runs Wine's loader: its first argument is
    the Unix path of a wine program, which a started Windows program has
    replaced with its own Windows path."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            first = f.read().split(b"\0", 1)[0].decode("utf-8", "replace")
    except OSError:
        return False
    return first.startswith("/") and os.path.basename(first).startswith("wine")


def processes_naming(markers):
    """Process ids whose command line holds one of `markers` (zombies, whose
    command line is empty, do not count)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                line = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if any(marker in line for marker in markers):
            found.append(int(entry))
    return found


class AgentProcess:
    """`wine_markers`: under Wine, texts that name the round's processes
    (its work folder in Linux and Windows form), which must all be gone
    after `stop()`."""

    def __init__(self, arguments, environment, output_path, wine_markers=None):
        self.wine_markers = wine_markers
        self.leftovers = []
        self.start_residue = []
        self.output = open(output_path, "ab")
        self.started = time.monotonic()
        self.process = subprocess.Popen(arguments, env=environment, stdin=subprocess.DEVNULL,
                                        stdout=self.output, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        self.killed = False

    def elapsed(self):
        return time.monotonic() - self.started

    def running(self):
        return self.process.poll() is None

    def kill(self):
        if self.running():
            if self.wine_markers is None:
                os.killpg(self.process.pid, signal.SIGKILL)
            else:
                os.kill(self.process.pid, signal.SIGKILL)
            self.killed = True

    def stop(self, timeout):
        """Waits for a natural end (up to `timeout`), then kills the whole
        group and reaps it. Returns the exit status, or None after a kill,
        and whether the agent had to be killed after the timeout."""
        hung = False
        try:
            self.process.wait(timeout=None if self.killed else max(0.0, timeout))
        except subprocess.TimeoutExpired:
            hung = True
            self.kill()
            self.process.wait()
        status = None if self.killed else self.process.returncode
        if self.process.returncode == -signal.SIGKILL:
            self.killed = True
            status = None
        if self.wine_markers is None:
            self._reap_group()
        else:
            self._await_wine_end()
        self.output.close()
        return status, hung

    def _await_wine_end(self):
        """Waits (up to 10 s) until no process of the round runs any more;
        whatever is left then is killed and named in `leftovers`, or in
        `start_residue` when it never left Wine's loader."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            left = processes_naming(self.wine_markers)
            if not left:
                return
            time.sleep(0.02)
        left = processes_naming(self.wine_markers)
        self.start_residue = [pid for pid in left if in_wine_loader(pid)]
        self.leftovers = [pid for pid in left if pid not in self.start_residue]
        for pid in left:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def _reap_group(self):
        group = self.process.pid
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            return
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                pid, _ = os.waitpid(-group, 0)
                if pid == 0:
                    break
            except ChildProcessError:
                return
        raise RuntimeError("children of the agent did not end")
