"""The development control plane's certificate renewal endpoint.

A renewal must come over mutual TLS with a certificate this control plane
issued to a confirmed enrollment; its envelope, canonical body and signature
(under "QLW-AGENT-RENEW", by the enrolled agent key) are checked like every
other request, and so is its certificate request (common name = the asset,
a key the presented certificate does not already use). The answer carries a
certificate issued from the request by the CA. A request re-sent with the
same request_id gets the same certificate; a request_id reused for another
request is refused.

The serving module hands in its wire helpers (Refusal, strict_loads,
check_envelope, verify, compact), so that refusals travel the same way on
every endpoint.
"""

import hashlib
import json
import re

import pki
import sync
from cryptography import x509
from cryptography.hazmat.primitives import serialization

PATH = "/api/v1/agent/renew"
RENEW_BODY = ["protocol_version", "asset_id", "tenant_id", "agent_public_key_hex",
              "mtls_csr_pem", "request_id"]
RENEW_DOMAIN = b"QLW-AGENT-RENEW"
REQUEST_ID = re.compile(r"[0-9a-f]{32}")

MISBEHAVIOURS = {
    "renew-http-status": "reply to renew with this HTTP status (the request is not processed)",
    "renew-no-answer": "issue the renewed certificate, then close the connection without a reply",
    "renew-other-asset": "answer a renewal naming another asset",
    "renew-protocol": "N, answer a renewal with this protocol_version",
    "renew-non-pem-chain": "answer a renewal with a certificate chain that is not PEM",
    "renew-mismatched-certificate": "issue the renewed certificate for a key that is not the "
                                    "one of the request",
    "renew-set": "FIELD:JSON, replace a member of the renewal reply",
    "renew-drop": "FIELD, leave a member out of the renewal reply",
    "renew-raw": "TEXT, answer a renewal with this body (status 200)",
    "renew-limit": "N, the renew-* misbehaviours apply to the first N renewal requests only",
}


def peer_fields(peer_der):
    """What the request log records of the certificate a request came with,
    so that a test can tell which identity the agent used."""
    if peer_der is None:
        return {}
    certificate = x509.load_der_x509_certificate(peer_der)
    return {"client_certificate_serial": "%x" % certificate.serial_number,
            "client_certificate_sha256": hashlib.sha256(peer_der).hexdigest()}


def _public_der(key):
    return key.public_bytes(serialization.Encoding.DER,
                            serialization.PublicFormat.SubjectPublicKeyInfo)


class Renewals:
    def __init__(self, plane, wire):
        self.plane = plane
        self.wire = wire
        self.answered = {}  # request_id -> (body, certificate)
        self.seen = 0       # renewal requests so far

    def _misbehaving(self, seen):
        limit = self.plane.misbehave.get("renew-limit")
        return limit is None or seen <= int(limit[0])

    def _enrollment_of(self, peer_der):
        Refusal = self.wire.Refusal
        if peer_der is None:
            raise Refusal(401, "renewal needs the current client certificate")
        peer = x509.load_der_x509_certificate(peer_der)
        with self.plane.lock:
            enrollment = self.plane.enrollments.get(peer.serial_number)
        if enrollment is None or not enrollment.get("confirmed"):
            raise Refusal(403, "client certificate does not belong to a confirmed enrollment")
        return enrollment, peer

    def _issue(self, raw, peer_der, misbehaving):
        wire = self.wire
        Refusal = wire.Refusal
        enrollment, peer = self._enrollment_of(peer_der)
        envelope = wire.strict_loads(raw)
        body, signature = wire.check_envelope(raw, envelope, RENEW_BODY, "agent_signature_hex")
        if body["protocol_version"] != 1:
            raise Refusal(400, "unsupported protocol version")
        for name in ("asset_id", "tenant_id", "agent_public_key_hex"):
            if body[name] != enrollment[name]:
                raise Refusal(403, "%s does not match the enrollment" % name)
        wire.verify(RENEW_DOMAIN, body, signature, enrollment["agent_public_key_hex"])
        if not isinstance(body["request_id"], str) or not REQUEST_ID.fullmatch(body["request_id"]):
            raise Refusal(400, "request_id must be 32 lower-case hexadecimal digits")
        csr, problems = pki.check_agent_csr(body["mtls_csr_pem"], body["asset_id"])
        if problems:
            raise Refusal(400, "; ".join(problems))
        if _public_der(csr.public_key()) == _public_der(peer.public_key()):
            raise Refusal(400, "a renewal must bring a new key")

        with self.plane.lock:
            earlier = self.answered.get(body["request_id"])
            if earlier is not None:
                if earlier[0] != body:
                    raise Refusal(409, "request_id was used for another renewal")
                return body, earlier[1]
            if misbehaving and "renew-mismatched-certificate" in self.plane.misbehave:
                # Not remembered: a later attempt gets a proper certificate.
                return body, self.plane.ca.issue_client_certificate(
                    csr, body["asset_id"], pki.new_unrelated_public_key())
            certificate = self.plane.ca.issue_client_certificate(csr, body["asset_id"])
            self.answered[body["request_id"]] = (body, certificate)
            # The renewed certificate speaks for the same enrollment (on sync
            # too); the one it replaces stays valid until it expires.
            self.plane.enrollments[certificate.serial_number] = enrollment
            sync.save_enrollments(self.plane.folder, self.plane.enrollments)
        return body, certificate

    def _reply(self, body, certificate, misbehaving):
        reply = {"protocol_version": 1, "asset_id": body["asset_id"],
                 "client_certificate_chain_pem": pki.pem_of(certificate),
                 "devcp_note": "unknown members are ignored by the agent"}
        if not misbehaving:
            return reply
        misbehave = self.plane.misbehave
        if "renew-other-asset" in misbehave:
            reply["asset_id"] = pki.new_asset_id()
        if "renew-protocol" in misbehave:
            reply["protocol_version"] = int(misbehave["renew-protocol"][0])
        if "renew-non-pem-chain" in misbehave:
            reply["client_certificate_chain_pem"] = "this is not a certificate chain"
        for edit in misbehave.get("renew-set", []):
            name, _, value = edit.partition(":")
            reply[name] = json.loads(value)
        for name in misbehave.get("renew-drop", []):
            reply.pop(name, None)
        return reply

    def serve(self, handler, raw, peer_der, entry):
        """Answers one request on PATH; refusals are raised as the serving
        module's Refusal."""
        misbehave = self.plane.misbehave
        with self.plane.lock:
            self.seen += 1
            misbehaving = self._misbehaving(self.seen)
        if misbehaving and "renew-http-status" in misbehave:
            raise self.wire.Refusal(int(misbehave["renew-http-status"][0]), "told to refuse")
        body, certificate = self._issue(raw, peer_der, misbehaving)
        entry["request_id"] = body["request_id"]
        entry["issued_serial"] = "%x" % certificate.serial_number
        if misbehaving and "renew-no-answer" in misbehave:
            entry["outcome"] = "renewed, reply withheld"
            self.plane.log(entry)
            handler.close_connection = True
            return None
        reply = self._reply(body, certificate, misbehaving)
        if misbehaving and "renew-raw" in misbehave:
            answer = misbehave["renew-raw"][0].encode("utf-8")
        else:
            answer = self.wire.compact(reply)
        entry["outcome"] = "renewed"
        self.plane.log(entry)
        return handler._send(200, answer)
