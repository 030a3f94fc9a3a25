#!/usr/bin/python3 -I
"""Development query engine for quenlow-agent on Linux.

The agent runs an operator-approved osquery executable with a fixed command
line and one of five fixed SQL texts. This engine stands in for osquery on a
development machine: it accepts exactly that command line and exactly those
five texts (compared literally, no SQL is parsed) and answers them from
/proc, /etc/os-release, systemd and dpkg. Anything else is refused with a
non-zero exit status and a line on standard error.

  processes      one row: process_count (directories /proc/PID) and
                 resident_bytes (the sum of their resident pages, statm)
  services       state counts of the systemd service units; empty when
                 systemctl is missing or cannot reach systemd
  System events  always empty (Linux has no Windows System event log)
  OS version     name and version from os-release, platform "linux", the
                 machine architecture (uname)
  software       installed Debian packages (dpkg-query), names cut to 96 and
                 versions to 64 characters, ordered by name and version,
                 at most 17 rows; empty when dpkg-query is missing

Service mapping (one row per status and start type, with the unit count):
  status      RUNNING       active, reloading, refreshing
              START_PENDING activating
              STOP_PENDING  deactivating
              STOPPED       inactive, failed, maintenance, and units that are
                            installed but not loaded
  start_type  AUTO_START    unit file enabled or enabled-runtime
              DISABLED      unit file masked or masked-runtime
              DEMAND_START  every other unit file state (disabled, static,
                            indirect, generated, transient, linked)
  Instances of template units (name@instance.service) take the state of
  their template's unit file; aliases and templates themselves are not
  counted, nor are referenced units that have no unit file (not-found).

The answer is one compact JSON array of rows whose cells are all strings,
on standard output. The shebang runs Python isolated (-I): the agent hands
its environment to the engine unchanged, and PYTHONPATH and the like must
not change what this approved file does. Helper programs run with a fixed
PATH and locale and are given three seconds each, so that an answer
always comes within the agent's 10-second limit.
"""

import json
import os
import shlex
import shutil
import subprocess
import sys

FLAGS = (
    "--json",
    "--disable_extensions=true",
    "--disable_events=true",
    "--disable_logging=true",
    "--disable_database=true",
    "--disable_distributed=true",
    "--config_plugin=filesystem",
    "--config_path=",
)

PROCESSES_SQL = ("SELECT count(*) AS process_count, COALESCE(sum(resident_size),0) AS "
                 "resident_bytes FROM processes;")
SERVICES_SQL = ("SELECT status,start_type,count(*) AS count FROM services GROUP BY "
                "status,start_type ORDER BY status,start_type LIMIT 32;")
SYSTEM_EVENTS_SQL = ("SELECT level,eventid FROM windows_eventlog WHERE channel='System' AND "
                     "timestamp='3600000' LIMIT 65;")
OS_VERSION_SQL = "SELECT name, version, platform, arch FROM os_version LIMIT 1;"
SOFTWARE_SQL = ("SELECT substr(name,1,96) AS name, substr(version,1,64) AS version FROM "
                "programs WHERE name <> '' ORDER BY name,version LIMIT 17;")

SERVICES_LIMIT = 32
SYSTEM_EVENTS_LIMIT = 65
SOFTWARE_LIMIT = 17
SOFTWARE_NAME_CHARS = 96
SOFTWARE_VERSION_CHARS = 64
# The agent refuses cells longer than 512 bytes or holding control characters.
CELL_BYTES = 512

TOOL_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"
TOOL_ENVIRONMENT = {"PATH": TOOL_PATH, "LC_ALL": "C.UTF-8", "SYSTEMD_PAGER": "",
                    "SYSTEMD_COLORS": "0", "SYSTEMD_LOG_LEVEL": "err"}
# Two helper runs (the services query) must fit the agent's 10 seconds.
TOOL_SECONDS = 3

EXIT_USAGE = 2
EXIT_FAILED = 1


class QueryFailed(Exception):
    """The question was understood but could not be answered."""


def run_tool(arguments):
    """Runs a helper program; its standard output as text, or None when the
    program is missing, fails or takes too long."""
    program = shutil.which(arguments[0], path=TOOL_PATH)
    if program is None:
        return None
    try:
        done = subprocess.run([program] + arguments[1:], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              env=TOOL_ENVIRONMENT, timeout=TOOL_SECONDS, check=False)
    except (OSError, subprocess.SubprocessError):
        return None
    if done.returncode != 0:
        return None
    return done.stdout.decode("utf-8", errors="replace")


def cell(text, max_chars=None):
    """A cell the agent accepts: no control characters, at most 512 bytes."""
    text = "".join(c for c in text if not (ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F))
    if max_chars is not None:
        text = text[:max_chars]
    while len(text.encode("utf-8")) > CELL_BYTES:
        text = text[:-1]
    return text


# processes -----------------------------------------------------------------

def processes(proc="/proc", page_bytes=None):
    if page_bytes is None:
        page_bytes = os.sysconf("SC_PAGE_SIZE")
    count = 0
    resident_pages = 0
    try:
        entries = os.listdir(proc)
    except OSError as error:
        raise QueryFailed(f"cannot list {proc}: {error.strerror}") from error
    for name in entries:
        if not (name.isascii() and name.isdigit()):
            continue
        try:
            with open(os.path.join(proc, name, "statm"), "rb") as statm:
                fields = statm.read().split()
            pages = int(fields[1])
        except (OSError, IndexError, ValueError):
            continue  # the process ended while we looked
        count += 1
        resident_pages += pages
    return [{"process_count": str(count), "resident_bytes": str(resident_pages * page_bytes)}]


# services ------------------------------------------------------------------

ACTIVE_TO_STATUS = {
    "active": "RUNNING",
    "reloading": "RUNNING",
    "refreshing": "RUNNING",
    "activating": "START_PENDING",
    "deactivating": "STOP_PENDING",
}
AUTO_START_FILE_STATES = {"enabled", "enabled-runtime"}
DISABLED_FILE_STATES = {"masked", "masked-runtime"}


def status_of(active_state):
    return ACTIVE_TO_STATUS.get(active_state, "STOPPED")


def start_type_of(file_state):
    if file_state in AUTO_START_FILE_STATES:
        return "AUTO_START"
    if file_state in DISABLED_FILE_STATES:
        return "DISABLED"
    return "DEMAND_START"


def template_of(unit):
    """getty@tty1.service -> getty@.service; None for a plain unit."""
    at = unit.find("@")
    if at < 0 or unit.endswith("@.service"):
        return None
    return unit[:at + 1] + ".service"


def parse_loaded_units(text):
    """`systemctl list-units --all` lines -> {unit: (load, active)}."""
    units = {}
    for line in text.splitlines():
        fields = line.split()
        if fields and fields[0] in ("●", "*"):
            fields = fields[1:]  # the mark of a failed or missing unit
        if len(fields) < 4 or not fields[0].endswith(".service"):
            continue
        units[fields[0]] = (fields[1], fields[2])
    return units


def parse_unit_files(text):
    """`systemctl list-unit-files` lines -> {unit file: state}."""
    files = {}
    for line in text.splitlines():
        fields = line.split()
        if len(fields) >= 2 and fields[0].endswith(".service"):
            files[fields[0]] = fields[1]
    return files


def service_rows(loaded, files):
    counts = {}

    def add(status, start_type):
        counts[(status, start_type)] = counts.get((status, start_type), 0) + 1

    for unit, (load, active) in loaded.items():
        if load == "not-found":
            continue
        file_state = files.get(unit)
        if file_state is None and template_of(unit) is not None:
            file_state = files.get(template_of(unit))
        if load == "masked":
            file_state = "masked"
        add(status_of(active), start_type_of(file_state))
    for unit, file_state in files.items():
        if unit in loaded or unit.endswith("@.service") or file_state == "alias":
            continue
        add("STOPPED", start_type_of(file_state))

    rows = [{"status": status, "start_type": start_type, "count": str(count)}
            for (status, start_type), count in sorted(counts.items())]
    return rows[:SERVICES_LIMIT]


def services(run=run_tool):
    # Without a running systemd (a container, a chroot) there is nothing to
    # ask: an empty services table. Unit files are read only after that
    # check, as listing them without the manager is slow.
    loaded = run(["systemctl", "list-units", "--type=service", "--all", "--no-legend",
                  "--plain", "--full", "--no-pager"])
    if loaded is None:
        return []
    files = run(["systemctl", "list-unit-files", "--type=service", "--no-legend", "--full",
                 "--no-pager"])
    if files is None:
        return []
    return service_rows(parse_loaded_units(loaded), parse_unit_files(files))


# System events ---------------------------------------------------------------

def system_events():
    return []


# OS version ------------------------------------------------------------------

def parse_os_release(text):
    """os-release(5): KEY=value lines, values in shell quoting."""
    values = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line.startswith("#") or "=" not in line:
            continue
        key, value = line.split("=", 1)
        try:
            words = shlex.split(value)
            value = words[0] if len(words) == 1 else " ".join(words)
        except ValueError:
            pass  # unbalanced quotes: keep the raw text
        values[key.strip()] = value
    return values


def os_version(release_files=("/etc/os-release", "/usr/lib/os-release"), machine=None):
    values = {}
    for path in release_files:
        try:
            with open(path, encoding="utf-8", errors="replace") as release:
                values = parse_os_release(release.read())
            break
        except OSError:
            continue
    if machine is None:
        machine = os.uname().machine
    version = values.get("VERSION") or values.get("VERSION_ID") or ""
    return [{
        "name": cell(values.get("NAME") or "Linux"),
        "version": cell(version),
        "platform": "linux",
        "arch": cell(machine),
    }]


# software --------------------------------------------------------------------

DPKG_FORMAT = "${db:Status-Abbrev}\\t${Package}\\t${Version}\\n"


def software_rows(text):
    """dpkg-query lines of installed packages -> the software rows."""
    rows = []
    for line in text.splitlines():
        fields = line.split("\t")
        if len(fields) != 3 or len(fields[0]) < 2 or fields[0][1] != "i":
            continue  # not installed (removed, config files only, half done)
        name, version = fields[1], fields[2]
        if name == "":
            continue
        rows.append({"name": cell(name, SOFTWARE_NAME_CHARS),
                     "version": cell(version, SOFTWARE_VERSION_CHARS)})
    # SQLite compares text by its UTF-8 bytes.
    rows.sort(key=lambda row: (row["name"].encode("utf-8"), row["version"].encode("utf-8")))
    return rows[:SOFTWARE_LIMIT]


def software(run=run_tool):
    if shutil.which("dpkg-query", path=TOOL_PATH) is None:
        return []  # not a Debian system: nothing to list
    text = run(["dpkg-query", "--show", "--showformat=" + DPKG_FORMAT])
    if text is None:
        raise QueryFailed("dpkg-query failed")
    return software_rows(text)


# command line ----------------------------------------------------------------

QUERIES = {
    PROCESSES_SQL: processes,
    SERVICES_SQL: services,
    SYSTEM_EVENTS_SQL: system_events,
    OS_VERSION_SQL: os_version,
    SOFTWARE_SQL: software,
}


def refuse(text, status):
    sys.stderr.write("osqueryi (development engine): " + text + "\n")
    return status


def main(arguments):
    if len(arguments) != len(FLAGS) + 1 or tuple(arguments[:len(FLAGS)]) != FLAGS:
        return refuse("expected exactly the agent's eight flags followed by one query",
                      EXIT_USAGE)
    answer = QUERIES.get(arguments[-1])
    if answer is None:
        return refuse("not one of the five queries this engine answers", EXIT_USAGE)
    try:
        rows = answer()
    except QueryFailed as error:
        return refuse(str(error), EXIT_FAILED)
    output = json.dumps(rows, separators=(",", ":"), ensure_ascii=False) + "\n"
    sys.stdout.buffer.write(output.encode("utf-8"))
    sys.stdout.buffer.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
