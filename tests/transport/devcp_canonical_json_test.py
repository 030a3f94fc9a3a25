#!/usr/bin/python3
"""Checks the development control plane's own canonical JSON against the
public RFC 8785 suite (exit 77, a skip, when the suite is absent)."""

import json
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "devcp"))
import canonical_json  # noqa: E402

suite = os.path.join(sys.argv[1], "testdata", "rfc8785")
if not os.path.isdir(suite):
    print("rfc8785 test data is not available")
    sys.exit(77)
failures = []
for name in sorted(os.listdir(os.path.join(suite, "input"))):
    with open(os.path.join(suite, "input", name), encoding="utf-8") as f:
        value = json.load(f)
    with open(os.path.join(suite, "output", name), "rb") as f:
        expected = f.read()
    if canonical_json.encode_bytes(value) != expected:
        failures.append(name)
with open(os.path.join(suite, "es6testfile_10000.txt")) as f:
    for line in f:
        bits, text = line.strip().split(",")
        number = struct.unpack(">d", bytes.fromhex(bits.rjust(16, "0")))[0]
        if canonical_json.encode(number) != text:
            failures.append(line.strip())
if failures:
    print("mismatches:", failures[:20])
    sys.exit(1)
print("devcp canonical JSON matches the RFC 8785 suite")
