#!/usr/bin/python3
"""Development control plane for quenlow-agent.

Serves the enrollment and sync endpoints over HTTPS with a private CA of its
own, checks everything the agent sends (declared member order, canonical JSON,
Ed25519 signatures under their signing domains, the certificate request, the
event identifiers and their order), issues client certificates, answers syncs
from a scenario with acknowledgements and jobs it signs with its job-signing
key, and can be told to misbehave so that tests see the agent refuse bad
replies. Run it with Debian's python3 (it needs python3-cryptography):

  /usr/bin/python3 tools/devcp/devcp.py serve --dir DIR [--address 127.0.0.N|auto]
      [--port 443] [--token TEXT] [--server-host NAME] [--misbehave NAME[=VALUE]]...
      [--request-log FILE] [--sync-scenario FILE] [--journal FILE]
      [--traffic-log FILE] [--job-id-prefix TEXT]

Once it listens it writes DIR/ready.json with the URL and the paths of the
CA certificate, the enrollment token file and the server job-key file.
"""

import argparse
import errno
import json
import os
import random
import secrets
import socket
import ssl
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import canonical_json  # noqa: E402
import pki  # noqa: E402
import renewal  # noqa: E402
import sync  # noqa: E402
from cryptography import x509  # noqa: E402
from cryptography.exceptions import InvalidSignature  # noqa: E402
from cryptography.hazmat.primitives import serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import (  # noqa: E402
    Ed25519PrivateKey, Ed25519PublicKey)

KNOWN_VERBS = ["inventory.collect", "metrics.report", "patch.scan", "patch.apply",
               "service.status", "monitoring.snapshot", "security.status", "service.restart",
               "backup.run", "av.scan", "elevation.grant", "script.run", "remote.session"]
DEFAULT_VERBS = ["inventory.collect", "metrics.report", "monitoring.snapshot",
                 "security.status", "service.status"]
ENROLL_BODY = ["protocol_version", "enrollment_token", "hostname", "os_family", "os_version",
               "architecture", "agent_version", "agent_public_key_hex", "mtls_csr_pem"]
CONFIRM_BODY = ["protocol_version", "asset_id", "tenant_id", "agent_public_key_hex"]
ENROLL_DOMAIN = b"QLW-AGENT-ENROLL"
CONFIRM_DOMAIN = b"QLW-AGENT-ENROLL-CONFIRM"
EXIT_CANNOT_BIND = 77

MISBEHAVIOURS = {
    "enroll-http-status": "reply to enroll with this HTTP status and a short JSON body",
    "confirm-http-status": "reply to confirm with this HTTP status",
    "enroll-set": "FIELD:JSON, replace a member of the enrollment reply",
    "enroll-drop": "FIELD, leave a member out of the enrollment reply",
    "confirm-set": "FIELD:JSON, replace a member of the confirmation reply",
    "confirm-drop": "FIELD, leave a member out of the confirmation reply",
    "enroll-raw": "TEXT, reply to enroll with this body (status 200)",
    "mismatched-certificate": "issue the client certificate for a key that is not the agent's",
    "misbound-confirm": "confirm with another agent public key",
    "reject-confirm": "confirm with accepted false",
    "oversized-body": "N, pad the enrollment reply to N bytes, with Content-Length",
    "oversized-chunked": "N, pad the enrollment reply to N bytes, chunked",
    "slow-body": "SECONDS, send the enrollment reply's headers, then wait before the body",
}
MISBEHAVIOURS.update(sync.MISBEHAVIOURS)
MISBEHAVIOURS.update(renewal.MISBEHAVIOURS)


class Refusal(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def strict_loads(raw):
    def no_duplicates(pairs):
        seen = {}
        for key, value in pairs:
            if key in seen:
                raise Refusal(400, "repeated member %s" % key)
            seen[key] = value
        return seen

    def no_constants(name):
        raise Refusal(400, "%s is not JSON" % name)

    try:
        return json.loads(raw.decode("utf-8"), object_pairs_hook=no_duplicates,
                          parse_constant=no_constants)
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        raise Refusal(400, "request is not JSON: %s" % error)


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode("utf-8")


def check_envelope(raw, envelope, body_members, signature_member):
    """The agent writes envelopes as compact JSON in declared member order."""
    if not isinstance(envelope, dict) or list(envelope) != ["body", signature_member]:
        raise Refusal(400, "envelope members must be body, %s" % signature_member)
    body = envelope["body"]
    if not isinstance(body, dict) or list(body) != body_members:
        raise Refusal(400, "body members must be %s in that order" % ", ".join(body_members))
    if compact(envelope) != raw:
        raise Refusal(400, "envelope is not compact JSON")
    signature_hex = envelope[signature_member]
    if (not isinstance(signature_hex, str) or len(signature_hex) != 128
            or signature_hex != signature_hex.lower()):
        raise Refusal(400, "signature must be 128 lower-case hexadecimal digits")
    return body, bytes.fromhex(signature_hex)


def verify(domain, body, signature, public_key_hex):
    message = domain + b"\x00" + canonical_json.encode_bytes(body)
    try:
        Ed25519PublicKey.from_public_bytes(bytes.fromhex(public_key_hex)).verify(signature,
                                                                                 message)
    except (InvalidSignature, ValueError):
        raise Refusal(401, "signature does not verify under %s" % domain.decode())


# struct tcp_info (linux/tcp.h): bytes received at 128, segments out and in at
# 136 and 140, bytes sent at 200 (Linux 4.19 and later).
TCP_INFO_LENGTH = 232


def tcp_counters(sock):
    """(bytes received, bytes sent, segments in, segments out) of a TCP
    connection so far: TLS records and HTTP included, headers of TCP and IP
    not. None where the kernel does not tell."""
    try:
        info = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_INFO, TCP_INFO_LENGTH)
    except (OSError, AttributeError):
        return None
    if len(info) < TCP_INFO_LENGTH:
        return None
    received, = struct.unpack_from("=Q", info, 128)
    segments_out, segments_in = struct.unpack_from("=II", info, 136)
    sent, = struct.unpack_from("=Q", info, 200)
    return received, sent, segments_in, segments_out


def verify_for_sync(domain, body, signature, public_key_hex):
    try:
        verify(domain, body, signature, public_key_hex)
    except Refusal as refusal:
        raise sync.SyncRefusal(refusal.status, refusal.message)


class ControlPlane:
    def __init__(self, folder, token, misbehaviours, request_log, job_key, scenario, journal,
                 traffic_log=None, job_id_prefix=""):
        self.folder = folder
        self.token = token
        self.misbehave = misbehaviours
        self.request_log = request_log
        self.traffic_log = traffic_log
        self.ca = pki.CertificateAuthority.load_or_create(folder)
        # Client certificate serial -> enrollment; kept in DIR so that a
        # restarted control plane still knows its agents.
        self.enrollments = sync.load_enrollments(folder)
        self.lock = threading.Lock()
        self.sync = sync.SyncEndpoint(job_key, scenario, journal, misbehaviours, verify_for_sync,
                                      job_id_prefix)
        self.renewals = renewal.Renewals(self, sys.modules[__name__])

    def log(self, entry):
        if not self.request_log:
            return
        with self.lock, open(self.request_log, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")

    def log_traffic(self, entry):
        if not self.traffic_log:
            return
        with self.lock, open(self.traffic_log, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")

    def _apply_edits(self, reply, prefix):
        for edit in self.misbehave.get(prefix + "-set", []):
            name, _, value = edit.partition(":")
            reply[name] = json.loads(value)
        for name in self.misbehave.get(prefix + "-drop", []):
            reply.pop(name, None)
        return reply

    def enroll(self, raw):
        envelope = strict_loads(raw)
        body, signature = check_envelope(raw, envelope, ENROLL_BODY, "proof_signature_hex")
        if body["protocol_version"] != 1:
            raise Refusal(400, "unsupported protocol version")
        if not secrets.compare_digest(str(body["enrollment_token"]), self.token):
            raise Refusal(401, "unknown enrollment token")
        public_key_hex = body["agent_public_key_hex"]
        if (not isinstance(public_key_hex, str) or len(public_key_hex) != 64
                or public_key_hex != public_key_hex.lower()):
            raise Refusal(400, "agent_public_key_hex must be 64 lower-case hexadecimal digits")
        verify(ENROLL_DOMAIN, body, signature, public_key_hex)
        if body["os_family"] not in ("windows", "linux"):
            raise Refusal(400, "os_family must be windows (or linux for the Linux build)")
        if body["agent_version"] != "0.1.0":
            raise Refusal(400, "agent_version must be 0.1.0")
        csr, problems = pki.check_agent_csr(body["mtls_csr_pem"], body["hostname"])
        if problems:
            raise Refusal(400, "; ".join(problems))

        asset_id = pki.new_asset_id()
        issued_key = pki.new_unrelated_public_key() if "mismatched-certificate" in self.misbehave \
            else None
        certificate = self.ca.issue_client_certificate(csr, asset_id, issued_key)
        reply = {"protocol_version": 1, "asset_id": asset_id, "tenant_id": "tenant-dev",
                 "group_id": "group-dev", "allowed_verbs": DEFAULT_VERBS,
                 "client_certificate_chain_pem": pki.pem_of(certificate),
                 "devcp_note": {"unknown members": "are ignored by the agent"}}
        reply = self._apply_edits(reply, "enroll")
        # The confirmation must name the identity as it was finally sent.
        with self.lock:
            self.enrollments[certificate.serial_number] = {
                "asset_id": reply.get("asset_id"), "tenant_id": reply.get("tenant_id"),
                "agent_public_key_hex": public_key_hex, "confirmed": False}
            sync.save_enrollments(self.folder, self.enrollments)
        return reply

    def enrollment_of(self, peer_der):
        """The confirmed enrollment of the client certificate."""
        if peer_der is None:
            raise Refusal(401, "sync needs the client certificate")
        serial = x509.load_der_x509_certificate(peer_der).serial_number
        with self.lock:
            enrollment = self.enrollments.get(serial)
        if enrollment is None or not enrollment["confirmed"]:
            raise Refusal(403, "client certificate does not belong to a confirmed enrollment")
        return enrollment

    def sync_request(self, raw, peer_der, facts=None):
        enrollment = self.enrollment_of(peer_der)
        return self.sync.handle(raw, strict_loads(raw), enrollment, facts)

    def confirm(self, raw, peer_der):
        if peer_der is None:
            raise Refusal(401, "confirmation needs the issued client certificate")
        serial = x509.load_der_x509_certificate(peer_der).serial_number
        with self.lock:
            enrollment = self.enrollments.get(serial)
        if enrollment is None:
            raise Refusal(403, "client certificate was not issued by an enrollment")
        envelope = strict_loads(raw)
        body, signature = check_envelope(raw, envelope, CONFIRM_BODY, "agent_signature_hex")
        verify(CONFIRM_DOMAIN, body, signature, enrollment["agent_public_key_hex"])
        expected = {"protocol_version": 1, "asset_id": enrollment["asset_id"],
                    "tenant_id": enrollment["tenant_id"],
                    "agent_public_key_hex": enrollment["agent_public_key_hex"]}
        if body != expected:
            raise Refusal(403, "confirmation does not match the enrollment")
        with self.lock:
            enrollment["confirmed"] = True
            sync.save_enrollments(self.folder, self.enrollments)
        reply = {"protocol_version": 1, "accepted": True, "asset_id": expected["asset_id"],
                 "tenant_id": expected["tenant_id"],
                 "agent_public_key_hex": expected["agent_public_key_hex"]}
        if "misbound-confirm" in self.misbehave:
            reply["agent_public_key_hex"] = Ed25519PrivateKey.generate().public_key() \
                .public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw).hex()
        if "reject-confirm" in self.misbehave:
            reply["accepted"] = False
        return self._apply_edits(reply, "confirm")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "quenlow-devcp"
    sys_version = ""

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("devcp: " + (fmt % args) + "\n")

    def setup(self):
        super().setup()
        # Traffic of this connection up to the end of the previous reply.
        self.requests_served = 0
        self.wire_mark = (0, 0, 0, 0)

    def _send(self, status, body, chunked=False, pause=0.0, close=False):
        self.reply_status = status
        self.reply_bytes = len(body)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.flush()
        if pause:
            time.sleep(pause)
        if chunked:
            for start in range(0, len(body), 65536):
                part = body[start:start + 65536]
                self.wfile.write(b"%x\r\n" % len(part) + part + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.wfile.write(body)
        self.wfile.flush()

    def do_POST(self):
        started = time.monotonic()
        started_unix_ms = int(time.time() * 1000)
        self.reply_status = None
        self.reply_bytes = 0
        self.facts = {}
        self.request_bytes = 0
        try:
            self._post()
        finally:
            if self.server.plane.traffic_log:
                self._log_traffic(started, started_unix_ms)

    def _log_traffic(self, started, started_unix_ms):
        """One line per request, once the reply is out: when it came, how
        long the reply took, its body sizes and what it cost on the wire
        (the first request of a connection carries the TLS handshake)."""
        self.requests_served += 1
        entry = {"path": self.path, "start_unix_ms": started_unix_ms,
                 "reply_ms": round((time.monotonic() - started) * 1000, 3),
                 "status": self.reply_status, "request_bytes": self.request_bytes,
                 "reply_bytes": self.reply_bytes, "connection_request": self.requests_served}
        if self.requests_served == 1:
            entry["handshake_ms"] = getattr(self.connection, "handshake_ms", None)
            entry["tls_resumed"] = getattr(self.connection, "session_reused", None)
        counters = tcp_counters(self.connection)
        if counters is not None:
            delta = [now - before for now, before in zip(counters, self.wire_mark)]
            entry.update(wire_in=delta[0], wire_out=delta[1], segments_in=delta[2],
                         segments_out=delta[3])
            self.wire_mark = counters
        entry.update(self.facts)
        self.server.plane.log_traffic(entry)

    def _post(self):
        plane = self.server.plane
        misbehave = plane.misbehave
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length) if length > 0 else b""
        self.request_bytes = len(raw)
        peer = self.connection.getpeercert(binary_form=True)
        entry = {"path": self.path, "headers": dict(self.headers.items()),
                 "body": raw.decode("utf-8", "replace"), "client_certificate": peer is not None}
        entry.update(renewal.peer_fields(peer))
        try:
            if self.path == "/api/v1/agent/enroll":
                if "enroll-http-status" in misbehave:
                    raise Refusal(int(misbehave["enroll-http-status"][0]), "told to refuse")
                reply = plane.enroll(raw)
                if "enroll-raw" in misbehave:
                    body = misbehave["enroll-raw"][0].encode("utf-8")
                else:
                    body = compact(reply)
                for name, chunked in (("oversized-body", False), ("oversized-chunked", True)):
                    if name in misbehave:
                        size = int(misbehave[name][0])
                        body = body + b" " * max(0, size - len(body))
                        entry["outcome"] = "padded"
                        plane.log(entry)
                        return self._send(200, body, chunked=chunked)
                pause = float(misbehave.get("slow-body", ["0"])[0])
                entry["outcome"] = "enrolled"
                plane.log(entry)
                return self._send(200, body, pause=pause)
            if self.path == "/api/v1/agent/sync":
                status, body, options = plane.sync_request(raw, peer, self.facts)
                entry["outcome"] = "synced"
                plane.log(entry)
                return self._send(status, body, **options)
            if self.path == "/api/v1/agent/enroll/confirm":
                if "confirm-http-status" in misbehave:
                    raise Refusal(int(misbehave["confirm-http-status"][0]), "told to refuse")
                reply = plane.confirm(raw, peer)
                entry["outcome"] = "confirmed"
                plane.log(entry)
                return self._send(200, compact(reply))
            if self.path == renewal.PATH:
                return plane.renewals.serve(self, raw, peer, entry)
            raise Refusal(404, "no such endpoint")
        except (Refusal, sync.SyncRefusal) as refusal:
            entry["outcome"] = "refused %d: %s" % (refusal.status, refusal.message)
            plane.log(entry)
            if self.server.verbose:
                sys.stderr.write("devcp: refused %s: %s\n" % (self.path, refusal.message))
            return self._send(refusal.status, compact({"error": refusal.message}))
        except (BrokenPipeError, ConnectionResetError):
            return None

    def do_GET(self):
        self._send(405, compact({"error": "use POST"}))


class TlsServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # A fleet that starts at once connects at once: the kernel's accept queue
    # holds them (socketserver's default of 5 drops the rest of the SYNs,
    # which the clients send again only after a second or more).
    request_queue_size = 1024

    def __init__(self, address, context, plane, verbose):
        self.context = context
        self.plane = plane
        self.verbose = verbose
        self.address_family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        super().__init__(address, Handler, bind_and_activate=False)

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)

    def finish_request(self, request, client_address):
        # The handshake runs here, in the connection's own thread, so a
        # client that never finishes it cannot stall the others.
        request.settimeout(30)
        started = time.monotonic()
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            if self.verbose:
                sys.stderr.write("devcp: TLS handshake failed: %s\n" % error)
            return
        tls.handshake_ms = round((time.monotonic() - started) * 1000, 3)
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            tls.close()


def bind(server, address, port):
    server.server_address = (address, port)
    server.server_bind()
    server.server_activate()


def open_server(args, plane):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.verify_mode = ssl.CERT_OPTIONAL
    context.load_verify_locations(cafile=os.path.join(args.dir, "ca.pem"))
    server = TlsServer(("127.0.0.1", args.port), context, plane, args.verbose)
    if args.address == "auto":
        candidates = random.sample(range(2, 255), 64)
        addresses = ["127.0.0.%d" % n for n in candidates]
    else:
        addresses = [args.address]
    for address in addresses:
        try:
            bind(server, address, args.port)
            break
        except OSError as error:
            if error.errno == errno.EADDRINUSE and address != addresses[-1]:
                continue
            server.server_close()
            sys.stderr.write("devcp: cannot bind %s:%d: %s\n" % (address, args.port,
                                                                  error.strerror))
            sys.exit(EXIT_CANNOT_BIND)
    address, port = server.server_address[:2]
    hosts = [args.server_host] if args.server_host else [address]
    cert_path, key_path = plane.ca.write_server_identity(args.dir, hosts)
    context.load_cert_chain(cert_path, key_path)
    return server, address, port


def write_ready(folder, info):
    path = os.path.join(folder, "ready.json")
    with open(path + ".tmp", "w", encoding="utf-8") as out:
        json.dump(info, out)
    os.replace(path + ".tmp", path)


def load_or_create_server_key(folder):
    seed_path = os.path.join(folder, "server-job-key.seed")
    if os.path.exists(seed_path):
        with open(seed_path, "rb") as f:
            key = Ed25519PrivateKey.from_private_bytes(bytes.fromhex(f.read().decode().strip()))
    else:
        key = Ed25519PrivateKey.generate()
        seed = key.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                 serialization.NoEncryption())
        pki._write_private(seed_path, seed.hex().encode() + b"\n")
    public = key.public_key().public_bytes(serialization.Encoding.Raw,
                                           serialization.PublicFormat.Raw)
    path = os.path.join(folder, "server-job-key.hex")
    with open(path, "w", encoding="ascii") as out:
        out.write(public.hex() + "\n")
    return path, key


def load_or_create_token(folder, given):
    path = os.path.join(folder, "enrollment-token")
    if given is not None:
        token = given
    elif os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            token = f.read().strip()
    else:
        token = "devcp-" + secrets.token_urlsafe(24)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as out:
        out.write(token + "\n")
    return token, path


def parse_misbehaviours(items):
    plan = {}
    for item in items:
        name, _, value = item.partition("=")
        if name not in MISBEHAVIOURS:
            sys.exit("devcp: unknown misbehaviour %s; known: %s" % (name,
                                                                   ", ".join(MISBEHAVIOURS)))
        plan.setdefault(name, []).append(value)
    return plan


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    serve = commands.add_parser("serve", help="serve the control-plane endpoints",
                                epilog="Sync scenarios and the journal:\n" + sync.__doc__,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    serve.add_argument("--dir", required=True, help="folder for keys, certificates, ready.json")
    serve.add_argument("--address", default="127.0.0.1", help="loopback address, or auto")
    serve.add_argument("--port", type=int, default=443)
    serve.add_argument("--token", help="enrollment token (default: kept in DIR)")
    serve.add_argument("--server-host", help="name or address in the server certificate")
    serve.add_argument("--misbehave", action="append", default=[], metavar="NAME[=VALUE]",
                       help="; ".join("%s: %s" % item for item in MISBEHAVIOURS.items()))
    serve.add_argument("--request-log", help="append every request as a JSON line")
    serve.add_argument("--sync-scenario", metavar="FILE",
                       help="answer syncs from this JSON file (read at every sync; see below); "
                       "without it every sync is acknowledged in full")
    serve.add_argument("--journal", metavar="FILE",
                       help="append what each sync carried and what it was told, as JSON lines")
    serve.add_argument("--traffic-log", metavar="FILE",
                       help="append one JSON line per request once it is answered: arrival time, "
                       "reply time, body and wire bytes each way, the connection's request "
                       "number (the first one carries the TLS handshake)")
    serve.add_argument("--job-id-prefix", default="", metavar="TEXT",
                       help="put TEXT into the ids of the jobs it makes (job-TEXT<sync>-<n>), so "
                       "that a restarted control plane never repeats one")
    serve.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    if args.address != "auto" and not args.address.startswith("127."):
        sys.exit("devcp: serves on loopback addresses (127.0.0.0/8) only")
    os.makedirs(args.dir, mode=0o700, exist_ok=True)
    token, token_path = load_or_create_token(args.dir, args.token)
    key_path, job_key = load_or_create_server_key(args.dir)
    plane = ControlPlane(args.dir, token, parse_misbehaviours(args.misbehave), args.request_log,
                         job_key, args.sync_scenario, args.journal, args.traffic_log,
                         args.job_id_prefix)
    server, address, port = open_server(args, plane)
    url = "https://%s" % address + ("" if port == 443 else ":%d" % port)
    write_ready(args.dir, {"url": url, "address": address, "port": port, "pid": os.getpid(),
                           "ca_file": os.path.join(args.dir, "ca.pem"),
                           "token_file": token_path, "server_job_key_file": key_path})
    if args.verbose:
        sys.stderr.write("devcp: serving %s\n" % url)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
