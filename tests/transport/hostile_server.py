#!/usr/bin/python3
"""A deliberately difficult HTTPS server on 127.0.0.1 for the client tests.

  hostile_server.py --dir DIR --mode MODE [--value N] [--text TEXT]
                    [--address 127.0.0.N|auto] [--port N]
                    [--server-host NAME] [--server-cert KIND] [--ciphers LIST]
                    [--require-client-cert | --no-client-certificate-request]

It makes a private CA (DIR/ca.pem), a server certificate and a client
identity (DIR/client-identity.pem: certificate then key), listens on
--address (default 127.0.0.1; auto picks a free 127.0.0.N) and --port
(default: an ephemeral one) and writes DIR/ready.json ({"port": N, "url":
..., "ca_file": ...}); it exits with status 77 when it may not bind.
Each TLS handshake appends one line to DIR/handshakes: "failed",
"anonymous" or "client-certificate"; each request read appends its request
line to DIR/requests. By default the server asks for a client certificate
and accepts a handshake without one; --require-client-cert refuses such a
handshake, --no-client-certificate-request never asks.

The server certificate (--server-cert) names --server-host (default: the
address it listens on) and is one of:
  ecdsa             P-256 key, subject alternative name --server-host (default)
  other-ca          like ecdsa, but issued by another CA of the same name,
                    which DIR/ca.pem does not hold
  cn-only           P-256 key, --server-host only as the common name
  sha1              P-256 key, signed with ECDSA and SHA-1
  rsa1024, rsa2048  an RSA key of that size
--ciphers limits the server to TLS 1.2 and the given OpenSSL cipher list.

Every connection is served by MODE:
  status N          reply with status N and a small body
  body N            reply 200 with exactly N body bytes and a Content-Length
  chunked N         reply 200 with N body bytes, chunked
  close N           reply 200 with N body bytes, ended by closing the connection
  declare N         declare Content-Length N, send nothing, keep the connection
  cut N             declare Content-Length N, send 10 bytes, close
  echo              reply 200 with the request line, headers and body as JSON
  reply             reply 200 with --text as the body
  coding            reply 200 with a small body in the transfer codings of
                    --text (for example "gzip, chunked"), applied in order
  framing           reply 200 with the framing headers named by --text
                    (see FRAMINGS)
  slow-headers      send the status line, then one header byte every half
                    second, never ending the header
  header-flood      send the status line, then header lines named --text
                    (default X-Flood) as fast as the client takes them
  interim-flood     send "100 Continue" interim responses as fast as the
                    client takes them, never a final one
  trickle N         declare Content-Length N, then send one body byte every
                    half second
  nested N          reply 200 with a JSON object whose ignored member holds
                    arrays nested N deep (Content-Length declared)
  long-number N     reply 200 with a JSON object whose protocol_version is an
                    integer of N digits (Content-Length declared)
  long-string N     reply 200, chunked, with a JSON object holding a string
                    of N bytes, generated while it is sent
  renewal-reply     reply 200 with a renewal reply bound to the asset the
                    request names (a sync reply too: the extra members are
                    ignored there) whose chain is --text, or, for
                    "@many-certificates", copies of the CA certificate filling
                    about --value bytes, or, for "@other-key", a certificate
                    of this CA for a key the client does not hold
  stall-handshake   accept TCP and never answer the TLS handshake
  stall-response    complete TLS, read the request, never answer
  proxy             an HTTP CONNECT proxy (plain TCP); DIR/proxied records targets,
                    DIR/proxy-authorization the Proxy-Authorization headers
"""

import argparse
import datetime
import errno
import gzip
import json
import os
import random
import socket
import ssl
import sys
import threading
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "devcp"))
import pki  # noqa: E402
from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, rsa  # noqa: E402
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID  # noqa: E402


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, None, None
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0"))
    while len(body) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        body += chunk
    return lines[0], headers, body


def head(status, extra):
    return ("HTTP/1.1 %d Whatever\r\nContent-Type: application/json\r\n%s\r\n"
            % (status, "".join("%s: %s\r\n" % kv for kv in extra))).encode()


SMALL_BODY = b'{"ok":true}'

# Framing scenarios: header lines (after "HTTP/1.1 200 OK" unless they begin
# with a status line of their own) and whether the body is sent chunked.
FRAMINGS = {
    "one-length": (["Content-Length: 11"], False),
    "same-lengths": (["Content-Length: 11", "Content-Length: 11"], False),
    "same-length-list": (["Content-Length: 11, 11"], False),
    "two-lengths": (["Content-Length: 40", "Content-Length: 11"], False),
    "length-list-differs": (["Content-Length: 11, 40"], False),
    "signed-length": (["Content-Length: +11"], False),
    "length-and-chunked": (["Content-Length: 11", "Transfer-Encoding: chunked"], True),
    "chunked-and-length": (["Transfer-Encoding: chunked", "Content-Length: 11"], True),
    "chunked-capitals": (["Transfer-Encoding: Chunked"], True),
    "chunked-twice": (["Transfer-Encoding: chunked", "Transfer-Encoding: chunked"], True),
    "empty-coding": (["Transfer-Encoding: ", "Content-Length: 11"], False),
    "space-before-colon": (["Content-Length : 40", "Content-Length: 11"], False),
    "folded-length": (["Content-Length: 11", " 40"], False),
    "folded-coding": (["Transfer-Encoding: chunked", "\tgzip"], True),
    "interim-then-one-length": (["HTTP/1.1 100 Continue", "Content-Length: 40", "",
                                 "HTTP/1.1 200 OK", "Content-Length: 11"], False),
}


def chunked(data):
    out = b""
    for start in range(0, len(data), 32768):
        part = data[start:start + 32768]
        out += b"%x\r\n" % len(part) + part + b"\r\n"
    return out + b"0\r\n\r\n"


def encoded(data, codings):
    for coding in [c.strip().lower() for c in codings.split(",") if c.strip()]:
        if coding == "gzip":
            data = gzip.compress(data)
        elif coding == "deflate":
            data = zlib.compress(data)
        elif coding == "chunked":
            data = chunked(data)
        else:
            raise ValueError("unknown coding " + coding)
    return data


EXIT_CANNOT_BIND = 77
# How long the endless modes go on when the client does not hang up.
ENDLESS_SECONDS = 120
TRICKLE_PAUSE = 0.5


def padded_pieces(n):
    """A body of n bytes ({"padding":""} and spaces, or only spaces when n is
    smaller) in pieces of at most 64 KiB, made as they are sent, so that a
    large body costs the server neither the memory nor the time up front."""
    text = b'{"padding":""}' if n >= 14 else b""
    yield text
    left = n - len(text)
    spaces = b" " * 65536
    while left > 0:
        yield spaces[:min(left, len(spaces))]
        left -= min(left, len(spaces))


def send_slowly(conn, byte):
    """Sends `byte` every TRICKLE_PAUSE seconds until the client hangs up."""
    deadline = time.monotonic() + ENDLESS_SECONDS
    while time.monotonic() < deadline:
        conn.sendall(byte)
        time.sleep(TRICKLE_PAUSE)


def send_endlessly(conn, data):
    """Sends `data` again and again until the client hangs up."""
    deadline = time.monotonic() + ENDLESS_SECONDS
    while time.monotonic() < deadline:
        conn.sendall(data)


def renewal_reply(args, body):
    try:
        asset_id = json.loads(body)["body"]["asset_id"]
    except (ValueError, KeyError, TypeError):
        asset_id = ""
    if args.text == "@many-certificates":
        with open(os.path.join(args.dir, "ca.pem")) as f:
            certificate = f.read()
        chain = certificate * max(1, args.value // len(certificate))
    elif args.text == "@other-key":
        identity = CA.client_identity_pem("someone-else")
        chain = identity[:identity.index("-----BEGIN PRIVATE KEY-----")]
    else:
        chain = args.text
    return json.dumps({"protocol_version": 1, "asset_id": asset_id,
                       "client_certificate_chain_pem": chain}).encode()


def nested_reply(depth):
    return b'{"protocol_version":1,"nested":' + b"[" * depth + b"]" * depth + b"}"


def long_number_reply(digits):
    return b'{"protocol_version":1' + b"0" * (digits - 1) + b"}"


def send_long_string(conn, length):
    """A chunked reply holding one string of `length` bytes, made while it is
    sent so that the server never holds it whole."""
    conn.sendall(head(200, [("Transfer-Encoding", "chunked")]))
    piece = b"a" * 65536
    conn.sendall(chunked_piece(b'{"protocol_version":1,"padding":"'))
    left = length
    while left > 0:
        part = piece[:min(left, len(piece))]
        conn.sendall(chunked_piece(part))
        left -= len(part)
    conn.sendall(chunked_piece(b'"}') + b"0\r\n\r\n")


def chunked_piece(data):
    return b"%x\r\n" % len(data) + data + b"\r\n"


def serve_tls(conn, args):
    mode, n = args.mode, args.value
    if mode == "stall-response":
        read_request(conn)
        time.sleep(60)
        return
    request_line, headers, body = read_request(conn)
    if request_line is None:
        return
    record(args, "requests", request_line)
    if mode == "slow-headers":
        conn.sendall(b"HTTP/1.1 200 OK\r\nX-Padding: ")
        send_slowly(conn, b"x")
    elif mode == "header-flood":
        conn.sendall(b"HTTP/1.1 200 OK\r\n")
        line = (args.text or "X-Flood").encode() + b": chunked\r\n"
        send_endlessly(conn, line * 256)
    elif mode == "interim-flood":
        send_endlessly(conn, b"HTTP/1.1 100 Continue\r\n\r\n" * 256)
    elif mode == "trickle":
        conn.sendall(head(200, [("Content-Length", n)]))
        send_slowly(conn, b" ")
    elif mode == "renewal-reply":
        payload = renewal_reply(args, body)
        conn.sendall(head(200, [("Content-Length", len(payload))]) + payload)
    elif mode == "nested":
        payload = nested_reply(n)
        conn.sendall(head(200, [("Content-Length", len(payload))]) + payload)
    elif mode == "long-number":
        payload = long_number_reply(n)
        conn.sendall(head(200, [("Content-Length", len(payload))]) + payload)
    elif mode == "long-string":
        send_long_string(conn, n)
    elif mode == "status":
        payload = b'{"error":"refused"}'
        conn.sendall(head(n, [("Content-Length", len(payload))]) + payload)
    elif mode == "body":
        conn.sendall(head(200, [("Content-Length", n)]))
        for piece in padded_pieces(n):
            conn.sendall(piece)
    elif mode == "chunked":
        conn.sendall(head(200, [("Transfer-Encoding", "chunked")]))
        for piece in padded_pieces(n):
            conn.sendall(chunked_piece(piece) if piece else b"")
        conn.sendall(b"0\r\n\r\n")
    elif mode == "reply":
        payload = args.text.encode("utf-8", "surrogateescape")
        conn.sendall(head(200, [("Content-Length", len(payload))]) + payload)
    elif mode == "coding":
        conn.sendall(head(200, [("Transfer-Encoding", args.text)]) + encoded(SMALL_BODY, args.text))
    elif mode == "framing":
        lines, is_chunked = FRAMINGS[args.text]
        if not lines[0].startswith("HTTP/"):
            lines = ["HTTP/1.1 200 OK"] + lines
        out = "".join(l + "\r\n" for l in lines).encode() + b"\r\n"
        conn.sendall(out + (chunked(SMALL_BODY) if is_chunked else SMALL_BODY))
    elif mode == "close":
        conn.sendall(head(200, [("Connection", "close")]))
        for piece in padded_pieces(n):
            conn.sendall(piece)
    elif mode == "declare":
        conn.sendall(head(200, [("Content-Length", n)]))
        time.sleep(60)
    elif mode == "cut":
        conn.sendall(head(200, [("Content-Length", n)]) + b"0123456789")
    elif mode == "echo":
        payload = json.dumps({"request_line": request_line, "headers": headers,
                              "body": body.decode("utf-8", "replace"),
                              "client_certificate": conn.getpeercert() is not None
                              if isinstance(conn, ssl.SSLSocket) else False}).encode()
        conn.sendall(head(200, [("Content-Length", len(payload))]) + payload)


def handle(raw, context, args):
    try:
        raw.settimeout(90)
        if args.mode == "stall-handshake":
            time.sleep(60)
            return
        try:
            conn = context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            record(args, "handshakes", "failed")
            raise
        record(args, "handshakes",
               "client-certificate" if conn.getpeercert(binary_form=True) else "anonymous")
        try:
            serve_tls(conn, args)
        finally:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            conn.close()
    except (OSError, ssl.SSLError):
        pass
    finally:
        raw.close()


def record(args, name, line):
    with RECORD_LOCK, open(os.path.join(args.dir, name), "a") as out:
        out.write(line + "\n")


RECORD_LOCK = threading.Lock()
# The server's own CA, once main() has made it.
CA = None


def relay(source, target):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    finally:
        try:
            target.shutdown(socket.SHUT_WR)
        except OSError:
            pass


def handle_proxy(raw, args):
    request_line, headers, _ = read_request(raw)
    if request_line is None or not request_line.startswith("CONNECT "):
        raw.close()
        return
    target = request_line.split(" ")[1]
    record(args, "proxied", target)
    record(args, "proxy-authorization", headers.get("proxy-authorization", "-"))
    host, _, port = target.rpartition(":")
    upstream = socket.create_connection((host, int(port)))
    raw.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    threading.Thread(target=relay, args=(upstream, raw), daemon=True).start()
    relay(raw, upstream)


def write_server_identity(ca, folder, host, kind):
    """Writes server.pem and server.key of the given kind for `host`."""
    if kind == "other-ca":
        os.makedirs(os.path.join(folder, "other-ca"), exist_ok=True)
        impostor = pki.CertificateAuthority.load_or_create(os.path.join(folder, "other-ca"),
                                                           "Hostile test CA")
        return impostor.write_server_identity(folder, [host])
    if kind == "ecdsa":
        return ca.write_server_identity(folder, [host])
    key = (rsa.generate_private_key(65537, int(kind[3:])) if kind.startswith("rsa")
           else ec.generate_private_key(ec.SECP256R1()))
    now = datetime.datetime.now(datetime.timezone.utc)
    builder = (x509.CertificateBuilder()
               .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, host)]))
               .issuer_name(ca.cert.subject)
               .public_key(key.public_key())
               .serial_number(x509.random_serial_number())
               .not_valid_before(now - datetime.timedelta(minutes=5))
               .not_valid_after(now + datetime.timedelta(days=30))
               .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
               .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                              critical=False))
    if kind != "cn-only":
        builder = builder.add_extension(
            x509.SubjectAlternativeName([pki._subject_alt_name(host)]), critical=False)
    cert = builder.sign(ca.key, hashes.SHA1() if kind == "sha1" else hashes.SHA256())
    cert_path = os.path.join(folder, "server.pem")
    key_path = os.path.join(folder, "server.key")
    with open(cert_path, "wb") as out:
        out.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as out:
        out.write(key.private_bytes(serialization.Encoding.PEM,
                                    serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption()))
    return cert_path, key_path


def bind_listener(address, port):
    """A listening socket on `address` ("auto": a free 127.0.0.N) and
    `port`; exits with EXIT_CANNOT_BIND when it may not bind."""
    candidates = (["127.0.0.%d" % n for n in random.sample(range(2, 255), 64)]
                  if address == "auto" else [address])
    for candidate in candidates:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            listener.bind((candidate, port))
        except OSError as error:
            listener.close()
            if error.errno == errno.EADDRINUSE and candidate != candidates[-1]:
                continue
            sys.stderr.write("hostile server: cannot bind %s:%d: %s\n"
                             % (candidate, port, error.strerror))
            sys.exit(EXIT_CANNOT_BIND)
        listener.listen(16)
        return listener
    sys.exit(EXIT_CANNOT_BIND)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--mode", required=True)
    parser.add_argument("--value", type=int, default=0)
    parser.add_argument("--text", default="")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--server-host")
    parser.add_argument("--server-cert", default="ecdsa",
                        choices=["ecdsa", "other-ca", "cn-only", "sha1", "rsa1024", "rsa2048"])
    parser.add_argument("--ciphers")
    requests = parser.add_mutually_exclusive_group()
    requests.add_argument("--require-client-cert", action="store_true")
    requests.add_argument("--no-client-certificate-request", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)

    listener = bind_listener(args.address, args.port)
    address, port = listener.getsockname()[:2]
    global CA
    ca = CA = pki.CertificateAuthority.load_or_create(args.dir, "Hostile test CA")
    cert_path, key_path = write_server_identity(ca, args.dir, args.server_host or address,
                                                args.server_cert)
    with open(os.path.join(args.dir, "client-identity.pem"), "w") as out:
        out.write(ca.client_identity_pem("test-client"))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    # The server itself accepts anything; the client's floor is under test.
    context.set_ciphers((args.ciphers or "ALL") + ":@SECLEVEL=0")
    if args.ciphers:
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert_path, key_path)
    context.load_verify_locations(os.path.join(args.dir, "ca.pem"))
    context.verify_mode = (ssl.CERT_REQUIRED if args.require_client_cert
                           else ssl.CERT_NONE if args.no_client_certificate_request
                           else ssl.CERT_OPTIONAL)

    url = "https://%s" % address + ("" if port == 443 else ":%d" % port)
    info = {"port": port, "address": address, "url": url,
            "ca_file": os.path.join(args.dir, "ca.pem"),
            "ca_key_file": os.path.join(args.dir, "ca.key"), "pid": os.getpid()}
    with open(os.path.join(args.dir, "ready.json.tmp"), "w") as out:
        json.dump(info, out)
    os.replace(os.path.join(args.dir, "ready.json.tmp"), os.path.join(args.dir, "ready.json"))
    while True:
        raw, _ = listener.accept()
        target = handle_proxy if args.mode == "proxy" else handle
        extra = (args,) if args.mode == "proxy" else (context, args)
        threading.Thread(target=target, args=(raw,) + extra, daemon=True).start()


if __name__ == "__main__":
    main()
