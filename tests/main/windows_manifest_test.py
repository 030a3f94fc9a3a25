#!/usr/bin/env python3
"""The application manifest of the Windows agent, read from the program's
resources (RT_MANIFEST, resource 1), and a state folder at a path longer
than MAX_PATH (260) under Wine.

  windows_manifest_test.py AGENT.EXE

WINEPREFIX names a prefix whose server already runs (ctest's wine.start).
Wine has no MAX_PATH limit of its own, so the long path shows that the
agent's own path handling does not cut it short; the system's side of
longPathAware only shows on Windows.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

RT_MANIFEST = 24
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"
COMPATIBILITY = "{urn:schemas-microsoft-com:compatibility.v1}"
SETTINGS_2016 = "{http://schemas.microsoft.com/SMI/2016/WindowsSettings}"
SETTINGS_2019 = "{http://schemas.microsoft.com/SMI/2019/WindowsSettings}"
# Windows 7, 8, 8.1, and 10 / 11 ("Application manifests", supportedOS).
SUPPORTED_OS = {
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
}


def resources(image):
    """{(type, name): bytes} of the image's resources with numeric ids
    ("PE Format", The .rsrc Section)."""
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    rsrc_rva = struct.unpack_from("<I", image, directories + 2 * 8)[0]
    if rsrc_rva == 0:
        return {}
    table = optional + optional_size
    spans = []
    for i in range(sections):
        size, rva, raw_size, raw = struct.unpack_from("<IIII", image, table + 40 * i + 8)
        spans.append((rva, max(size, raw_size), raw))

    def offset(rva):
        for start, size, raw in spans:
            if start <= rva < start + size:
                return raw + rva - start
        raise ValueError("RVA %#x is in no section" % rva)

    base = offset(rsrc_rva)

    def entries(at):
        named, numbered = struct.unpack_from("<12xHH", image, base + at)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", image, base + at + 16 + 8 * i)
            yield name, target

    found = {}
    for kind, kinds in entries(0):
        for name, names in entries(kinds & 0x7FFFFFFF):
            for _, leaf in entries(names & 0x7FFFFFFF):
                data_rva, size = struct.unpack_from("<II", image, base + leaf)
                start = offset(data_rva)
                found[(kind, name)] = image[start:start + size]
    return found


def check_manifest(exe):
    with open(exe, "rb") as f:
        found = resources(f.read())
    manifests = [key for key in found if key[0] == RT_MANIFEST]
    if manifests != [(RT_MANIFEST, 1)]:
        return ["manifests %r, not exactly resource 1" % manifests]
    root = ET.fromstring(found[(RT_MANIFEST, 1)])
    problems = []
    levels = [e.get("level") for e in root.iter(ASM_V3 + "requestedExecutionLevel")]
    if levels != ["asInvoker"]:
        problems.append("requestedExecutionLevel %r" % levels)
    systems = {e.get("Id") for e in root.iter(COMPATIBILITY + "supportedOS")}
    if systems != SUPPORTED_OS:
        problems.append("supportedOS %r" % sorted(systems))
    long_paths = [e.text for e in root.iter(SETTINGS_2016 + "longPathAware")]
    if long_paths != ["true"]:
        problems.append("longPathAware %r" % long_paths)
    code_pages = [e.text for e in root.iter(SETTINGS_2019 + "activeCodePage")]
    if code_pages != ["UTF-8"]:
        problems.append("activeCodePage %r" % code_pages)
    if root.tag != ASM_V1 + "assembly":
        problems.append("root %s" % root.tag)
    return problems


def check_long_path(exe):
    if shutil.which("wine") is None:
        print("wine is not installed: the long path is not tried")
        return []
    folder = tempfile.mkdtemp(prefix="quenlow-long-")
    try:
        state = os.path.join(folder, *(["d" * 50] * 6))
        os.makedirs(state)
        windows = "Z:" + state.replace("/", "\\")
        done = subprocess.run(["wine", exe, "status", "--state-dir", windows],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        err = done.stderr.decode("utf-8", "replace")
        print("a state folder of %d characters: %r" % (len(windows), err.strip()))
        # The folder opens and is read: it holds no state yet.
        if len(windows) <= 260 or "agent is not enrolled" not in err:
            return ["status at a long path: %r" % err]
        return []
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    problems = check_manifest(sys.argv[1]) + check_long_path(sys.argv[1])
    for problem in problems:
        print("FAIL: %s" % problem)
    if problems:
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
