#!/usr/bin/python3
"""The development control plane's sync checks refuse what a faulty agent
could send, and its scenario answers are what they say (exit 77, a skip,
without python3-cryptography)."""

import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "devcp"))
try:
    from cryptography.hazmat.primitives.asymmetric.ed25519 import (Ed25519PrivateKey,
                                                                   Ed25519PublicKey)
    from cryptography.hazmat.primitives import serialization
except ImportError:
    print("python3-cryptography is not available")
    sys.exit(77)
import canonical_json  # noqa: E402
import sync  # noqa: E402

failures = []


def expect(condition, text):
    if not condition:
        failures.append(text)


def raw_public(key):
    return key.public_key().public_bytes(serialization.Encoding.Raw,
                                         serialization.PublicFormat.Raw).hex()


def verify(domain, body, signature, public_key_hex):
    try:
        Ed25519PublicKey.from_public_bytes(bytes.fromhex(public_key_hex)).verify(
            signature, domain + b"\x00" + canonical_json.encode_bytes(body))
    except Exception:
        raise sync.SyncRefusal(401, "signature does not verify")


agent = Ed25519PrivateKey.generate()
ASSET = "asset-1"


def body_with(events):
    heartbeat = {name: 1 for name, _ in sync.HEARTBEAT}
    return {"protocol_version": 1, "asset_id": ASSET, "sent_at_unix_ms": 1700000000000,
            "agent_version": "0.1.0", "accept_jobs": True, "heartbeat": heartbeat,
            "events": events}


def event(sequence, body=None):
    return {"event_id": "%s:%016d" % (ASSET, sequence), "captured_at_unix_ms": 1,
            "kind": "finding", "body": {} if body is None else body}


def request(body, domain=sync.SYNC_DOMAIN, key=agent):
    signature = key.sign(domain + b"\x00" + canonical_json.encode_bytes(body)).hex()
    envelope = {"body": body, "agent_signature_hex": signature}
    return envelope, json.dumps(envelope, separators=(",", ":")).encode()


def refusal_of(envelope, raw):
    try:
        sync.check_request(envelope, raw, raw_public(agent), ASSET, verify)
    except sync.SyncRefusal as refusal:
        return refusal.message
    return None


good_envelope, good_raw = request(body_with([event(1), event(2)]))
expect(refusal_of(good_envelope, good_raw) is None, "a good request is accepted")

cases = {
    "out of order": request(body_with([event(2), event(1)])),
    "repeated ID": request(body_with([event(1), event(1)])),
    "other asset": request(dict(body_with([]), asset_id="asset-2")),
    "other domain": request(body_with([]), domain=sync.JOB_DOMAIN),
    "other key": request(body_with([]), key=Ed25519PrivateKey.generate()),
    "unsafe number": request(body_with([event(1, {"n": 2 ** 53})])),
    "65 events": request(body_with([event(i) for i in range(65)])),
    "short sequence": request(body_with([dict(event(1), event_id=ASSET + ":1")])),
}
reordered = dict(body_with([]))
reordered = {"asset_id": reordered.pop("asset_id"), **reordered}
cases["member order"] = request(reordered)
spaced_envelope, spaced_raw = request(body_with([]))
cases["white space"] = (spaced_envelope, json.dumps(spaced_envelope).encode())
for name, (envelope, raw) in cases.items():
    expect(refusal_of(envelope, raw) is not None, "%s is refused" % name)

# Answers: acknowledgement modes, signed jobs in both forms.
job_key = Ed25519PrivateKey.generate()
with tempfile.TemporaryDirectory() as folder:
    scenario = os.path.join(folder, "scenario.json")
    with open(scenario, "w") as out:
        json.dump({"replies": [
            {"acknowledge": {"first": 1}, "add_ids": ["never-sent"],
             "jobs": [{"payload_text": "[1E2,-0]", "form": "array"}, {"signature": "upper"}]},
            {"acknowledge": "none", "renew_certificate": True},
        ]}, out)
    endpoint = sync.SyncEndpoint(job_key, scenario, None, {}, verify)
    body = body_with([event(1), event(2)])
    reply, jobs, _ = endpoint.answer(body, 0)
    expect(reply["acknowledged_event_ids"] == [event(1)["event_id"], "never-sent"],
           "first N plus never-sent IDs")
    text = endpoint.render(reply, jobs).decode()
    expect("[1E2,-0]" in text, "payload text is sent as written")
    sent = json.loads(text)["jobs"]
    expect(isinstance(sent[0], list) and len(sent[0]) == 7, "array form has seven values")
    first = dict(zip(["protocol_version", "id", "asset_id", "verb", "payload",
                      "not_after_unix_ms"], sent[0][:6]))
    Ed25519PublicKey.from_public_bytes(bytes.fromhex(raw_public(job_key))).verify(
        bytes.fromhex(sent[0][6]), b"QLW-JOB\x00" + canonical_json.encode_bytes(first))
    expect(sent[1]["signature_hex"] == sent[1]["signature_hex"].upper(), "upper-case signature")
    reply, _, _ = endpoint.answer(body, 1)
    expect(reply["acknowledged_event_ids"] == [] and reply["renew_certificate"],
           "none, with renewal")
    reply, _, _ = endpoint.answer(body, 2)
    expect(len(reply["acknowledged_event_ids"]) == 2, "all after the list")

# Redelivery byte for byte, and replies that start at a later sync.
with tempfile.TemporaryDirectory() as folder:
    scenario = os.path.join(folder, "scenario.json")
    with open(scenario, "w") as out:
        json.dump({"first_sync": 3, "replies": [
            {"jobs": [{"id": "job-a", "payload_text": "{ }", "form": "array"},
                      {"id": "job-b", "expires_in_ms": 5}]},
            {"jobs": [{"redeliver": "job-b"}, {"redeliver": "job-a"},
                      {"id": "job-a", "verb": "inventory.collect"}]},
            {"jobs": [{"redeliver": "job-a"}]},
            {"jobs": [{"redeliver": "job-never-sent"}]},
        ], "default": {"acknowledge": "none"}}, out)
    endpoint = sync.SyncEndpoint(job_key, scenario, None, {}, verify)
    body = body_with([event(1)])
    reply, jobs, _ = endpoint.answer(body, 2)
    expect(reply["jobs"] == [] and reply["acknowledged_event_ids"] == [],
           "syncs before first_sync get the default")
    first = json.loads(endpoint.render(*endpoint.answer(body, 3)[:2]))["jobs"]
    again = json.loads(endpoint.render(*endpoint.answer(body, 4)[:2]))["jobs"]
    expect(again[0] == first[1] and again[1] == first[0], "redelivered jobs are the same values")
    expect(again[2]["signature_hex"] != first[0][6], "a fresh job under a used id is signed anew")
    text = endpoint.render(*endpoint.answer(body, 5)[:2]).decode()
    expect(text.count('{ }') == 1 and json.loads(text)["jobs"] == [first[0]],
           "the first job sent under an id is redelivered as written")
    try:
        endpoint.answer(body, 6)
        expect(False, "an unknown redelivery is a scenario error")
    except sync.SyncRefusal as refusal:
        expect(refusal.status == 500 and "job-never-sent" in refusal.message,
               "an unknown redelivery names the id")

if failures:
    print("failures:", failures)
    sys.exit(1)
print("devcp sync checks and answers behave")
