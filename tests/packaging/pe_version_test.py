#!/usr/bin/python3
"""The version a Windows file shows in its properties: its version resource
(the fixed file and product versions, and the FileVersion and ProductVersion
texts) must be the agent's version.

Usage: pe_version_test.py VERSION FILE...
Exit status 0 when every file carries VERSION, 1 otherwise.
"""

import struct
import sys

SIGNATURE = struct.pack("<I", 0xFEEF04BD)  # VS_FIXEDFILEINFO


def text_value(data, key):
    """The value after a UTF-16 key of the StringFileInfo block."""
    at = data.find(key.encode("utf-16-le") + b"\0\0")
    if at < 0:
        return None
    at += 2 * len(key) + 2
    at += (4 - at % 4) % 4  # the value starts on a 32-bit boundary
    end = at
    while end + 1 < len(data) and data[end:end + 2] != b"\0\0":
        end += 2
    return data[at:end].decode("utf-16-le")


def check(path, version):
    with open(path, "rb") as f:
        data = f.read()
    problems = []
    fixed = data.find(SIGNATURE)
    if fixed < 0:
        return ["no version resource"]
    numbers = tuple(int(n) for n in version.split("."))
    numbers += (0,) * (4 - len(numbers))
    for name, offset in (("file", 8), ("product", 16)):
        ms, ls = struct.unpack("<II", data[fixed + offset:fixed + offset + 8])
        shown = (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
        if shown != numbers:
            problems.append("fixed %s version %s" % (name, ".".join(map(str, shown))))
    for key in ("FileVersion", "ProductVersion"):
        value = text_value(data, key)
        if value != version:
            problems.append("%s %r" % (key, value))
    return problems


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    version = sys.argv[1]
    ok = True
    for path in sys.argv[2:]:
        problems = check(path, version)
        if problems:
            ok = False
            print("FAIL: %s does not show version %s: %s" % (path, version, "; ".join(problems)))
        else:
            print("%s: version %s" % (path, version))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
