#!/usr/bin/python3
"""The development query engine answers the agent's five fixed queries with
rows the agent accepts, and refuses every other command line.

Usage: devosquery_test.py [ENGINE]  (default: tools/devosquery/osqueryi.py)
"""

import importlib.util
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ENGINE = os.path.join(HERE, "..", "..", "tools", "devosquery", "osqueryi.py")
if len(sys.argv) > 1 and not sys.argv[1].startswith("-"):
    ENGINE = sys.argv.pop(1)
ENGINE = os.path.abspath(ENGINE)

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
_spec = importlib.util.spec_from_file_location("osqueryi", ENGINE)
osqueryi = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(osqueryi)

# The agent's row checks: every listed column, nothing else, strings of at
# most 512 bytes without control characters, within the row limit.
EXPECTED = {
    osqueryi.PROCESSES_SQL: (("process_count", "resident_bytes"), 1),
    osqueryi.SERVICES_SQL: (("status", "start_type", "count"), 32),
    osqueryi.SYSTEM_EVENTS_SQL: (("level", "eventid"), 65),
    osqueryi.OS_VERSION_SQL: (("name", "version", "platform", "arch"), 1),
    osqueryi.SOFTWARE_SQL: (("name", "version"), 17),
}
MAX_OUTPUT = 8192


def run_engine(arguments):
    return subprocess.run([ENGINE] + arguments, stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=10, check=False)


def is_clean(text):
    return len(text.encode("utf-8")) <= 512 and not any(
        ord(c) < 0x20 or 0x7F <= ord(c) <= 0x9F for c in text)


class CommandLine(unittest.TestCase):
    def query(self, sql):
        done = run_engine(list(osqueryi.FLAGS) + [sql])
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertLessEqual(len(done.stdout), MAX_OUTPUT)
        rows = json.loads(done.stdout)
        self.assertIsInstance(rows, list)
        return rows

    def test_each_query_gives_rows_the_agent_accepts(self):
        for sql, (columns, limit) in EXPECTED.items():
            with self.subTest(sql=sql):
                rows = self.query(sql)
                self.assertLessEqual(len(rows), limit)
                for row in rows:
                    self.assertEqual(sorted(row), sorted(columns))
                    for value in row.values():
                        self.assertIsInstance(value, str)
                        self.assertTrue(is_clean(value), value)

    def test_the_queries_say_what_they_measure(self):
        [processes] = self.query(osqueryi.PROCESSES_SQL)
        self.assertGreater(int(processes["process_count"]), 0)
        self.assertGreater(int(processes["resident_bytes"]), 0)

        [os_version] = self.query(osqueryi.OS_VERSION_SQL)
        self.assertEqual(os_version["platform"], "linux")
        self.assertEqual(os_version["arch"], os.uname().machine)
        self.assertNotEqual(os_version["name"], "")

        self.assertEqual(self.query(osqueryi.SYSTEM_EVENTS_SQL), [])

        for row in self.query(osqueryi.SERVICES_SQL):
            self.assertIn(row["status"], ("RUNNING", "STOPPED", "START_PENDING", "STOP_PENDING"))
            self.assertIn(row["start_type"], ("AUTO_START", "DEMAND_START", "DISABLED"))
            self.assertGreater(int(row["count"]), 0)

        software = self.query(osqueryi.SOFTWARE_SQL)
        keys = [(row["name"].encode(), row["version"].encode()) for row in software]
        self.assertEqual(keys, sorted(keys))
        for row in software:
            self.assertNotEqual(row["name"], "")
            self.assertLessEqual(len(row["name"]), 96)
            self.assertLessEqual(len(row["version"]), 64)

    def test_any_other_command_line_is_refused(self):
        flags = list(osqueryi.FLAGS)
        cases = {
            "nothing": [],
            "flags without a query": flags,
            "query without flags": [osqueryi.PROCESSES_SQL],
            "a flag missing": flags[1:] + [osqueryi.PROCESSES_SQL],
            "flags reordered": flags[1:] + flags[:1] + [osqueryi.PROCESSES_SQL],
            "an extra flag": flags + ["--verbose", osqueryi.PROCESSES_SQL],
            "an argument after the query": flags + [osqueryi.PROCESSES_SQL, "x"],
            "config path with a value": flags[:-1] + ["--config_path=/etc/osquery.conf",
                                                       osqueryi.PROCESSES_SQL],
            "another query": flags + ["SELECT * FROM users;"],
            "a query with a trailing space": flags + [osqueryi.PROCESSES_SQL + " "],
            "a query in lower case": flags + [osqueryi.OS_VERSION_SQL.lower()],
        }
        for name, arguments in cases.items():
            with self.subTest(case=name):
                done = run_engine(arguments)
                self.assertNotEqual(done.returncode, 0)
                self.assertEqual(done.stdout, b"")
                self.assertIn(b"osqueryi", done.stderr)


class Services(unittest.TestCase):
    LOADED = "\n".join([
        "cron.service            loaded    active   running Regular background program",
        "ssh.service             loaded    active   running OpenBSD Secure Shell server",
        "● broken.service        loaded    failed   failed  A failed service",
        "e2scrub_reap.service    loaded    inactive dead    Remove Stale Metadata",
        "getty@tty1.service      loaded    active   running Getty on tty1",
        "apt-daily.service       loaded    activating start Daily apt download",
        "old.service             masked    inactive dead    old.service",
        "gone.service            not-found inactive dead    gone.service",
        "stopping.service        loaded    deactivating stop-sigterm A stopping service",
        "user.slice              loaded    active   active  not a service",
    ])
    FILES = "\n".join([
        "cron.service            enabled  enabled",
        "ssh.service             enabled  enabled",
        "broken.service          enabled  enabled",
        "e2scrub_reap.service    enabled  enabled",
        "getty@.service          enabled  enabled",
        "autovt@.service         alias    -",
        "apt-daily.service       static   -",
        "old.service             masked   enabled",
        "stopping.service        static   -",
        "rsync.service           disabled enabled",
        "sshd.service            alias    -",
        "never.service           masked   enabled",
        "tmp.mount               static   -",
    ])

    def test_units_are_counted_by_status_and_start_type(self):
        rows = osqueryi.service_rows(osqueryi.parse_loaded_units(self.LOADED),
                                     osqueryi.parse_unit_files(self.FILES))
        self.assertEqual(rows, [
            {"status": "RUNNING", "start_type": "AUTO_START", "count": "3"},
            {"status": "START_PENDING", "start_type": "DEMAND_START", "count": "1"},
            {"status": "STOPPED", "start_type": "AUTO_START", "count": "2"},
            {"status": "STOPPED", "start_type": "DEMAND_START", "count": "1"},
            {"status": "STOPPED", "start_type": "DISABLED", "count": "2"},
            {"status": "STOP_PENDING", "start_type": "DEMAND_START", "count": "1"},
        ])

    def test_no_more_than_32_rows(self):
        loaded = {f"u{i}.service": ("loaded", state) for i, state in
                  enumerate(["active", "activating", "deactivating", "inactive"] * 20)}
        files = {f"u{i}.service": ["enabled", "static", "masked"][i % 3] for i in range(80)}
        rows = osqueryi.service_rows(loaded, files)
        self.assertLessEqual(len(rows), 32)
        self.assertEqual(sum(int(row["count"]) for row in rows), 80)

    def test_without_systemd_the_table_is_empty(self):
        asked = []

        def unreachable(arguments):
            asked.append(arguments[1])
            return None

        self.assertEqual(osqueryi.services(run=unreachable), [])
        # The slow listing of unit files is skipped when the manager is absent.
        self.assertEqual(asked, ["list-units"])

    def test_with_systemd_both_listings_are_read(self):
        answers = {"list-units": self.LOADED, "list-unit-files": self.FILES}
        rows = osqueryi.services(run=lambda arguments: answers[arguments[1]])
        self.assertEqual(sum(int(row["count"]) for row in rows), 10)


class OsVersion(unittest.TestCase):
    def test_os_release_quoting(self):
        values = osqueryi.parse_os_release(
            '# comment\nNAME="Debian GNU/Linux"\nVERSION=\'12 (bookworm)\'\n'
            'ID=debian\nBROKEN="unbalanced\n\nPRETTY_NAME="A \\"quoted\\" name"\n')
        self.assertEqual(values["NAME"], "Debian GNU/Linux")
        self.assertEqual(values["VERSION"], "12 (bookworm)")
        self.assertEqual(values["ID"], "debian")
        self.assertEqual(values["BROKEN"], '"unbalanced')
        self.assertEqual(values["PRETTY_NAME"], 'A "quoted" name')

    def test_fallbacks_and_clean_cells(self):
        with tempfile.TemporaryDirectory() as folder:
            release = os.path.join(folder, "os-release")
            with open(release, "w", encoding="utf-8") as out:
                out.write('NAME="Tab\there"\nVERSION_ID=7\n')
            [row] = osqueryi.os_version((os.path.join(folder, "missing"), release), "aarch64")
            self.assertEqual(row, {"name": "Tabhere", "version": "7", "platform": "linux",
                                   "arch": "aarch64"})
            [row] = osqueryi.os_version((os.path.join(folder, "missing"),), "x86_64")
            self.assertEqual(row["name"], "Linux")
            self.assertEqual(row["version"], "")

    def test_long_values_fit_a_cell(self):
        self.assertEqual(len(osqueryi.cell("é" * 400).encode()), 512)
        self.assertEqual(osqueryi.cell("a\x7fb\u0085c\x1fd"), "abcd")


class Software(unittest.TestCase):
    def test_installed_packages_in_order_cut_and_limited(self):
        lines = ["ii \tzlib1g\t1:1.2.13", "rc \tremoved\t1.0", "ii \tBig\t2", "iU \thalf\t1",
                 "ii \t" + "n" * 120 + "\t" + "9" * 80, "hi \theld\t3", "ii \t\t1",
                 "ii \tlibc6\t2.36-9", "ii \tlibc6\t2.36-10"]
        lines += [f"ii \tpkg{i:02d}\t1.{i}" for i in range(20)]
        rows = osqueryi.software_rows("\n".join(lines) + "\n")
        self.assertEqual(len(rows), 17)
        self.assertEqual(rows[0], {"name": "Big", "version": "2"})  # bytes: upper case first
        self.assertEqual(rows[1:4], [{"name": "held", "version": "3"},
                                     {"name": "libc6", "version": "2.36-10"},
                                     {"name": "libc6", "version": "2.36-9"}])
        self.assertEqual(rows[4], {"name": "n" * 96, "version": "9" * 64})
        self.assertEqual(rows[-1], {"name": "pkg11", "version": "1.11"})
        names = [row["name"] for row in rows]
        self.assertNotIn("removed", names)  # only its configuration files are left
        self.assertNotIn("half", names)  # unpacked, not configured
        self.assertNotIn("zlib1g", names)  # sorted past the limit

    def test_a_failing_dpkg_query_fails_the_query(self):
        if osqueryi.shutil.which("dpkg-query", path=osqueryi.TOOL_PATH) is None:
            self.skipTest("dpkg-query is not installed")
        with self.assertRaises(osqueryi.QueryFailed):
            osqueryi.software(run=lambda arguments: None)


class Processes(unittest.TestCase):
    def test_counts_processes_and_sums_resident_pages(self):
        with tempfile.TemporaryDirectory() as proc:
            for pid, statm in {"1": "100 10 5 1 0 20 0", "42": "300 32 7 1 0 40 0",
                               "7": "", "self": "1 999 1 1 0 1 0"}.items():
                os.mkdir(os.path.join(proc, pid))
                with open(os.path.join(proc, pid, "statm"), "w", encoding="ascii") as out:
                    out.write(statm)
            os.mkdir(os.path.join(proc, "99"))  # ended before its statm was read
            self.assertEqual(osqueryi.processes(proc, 4096),
                             [{"process_count": "2", "resident_bytes": str(42 * 4096)}])


if __name__ == "__main__":
    unittest.main()
