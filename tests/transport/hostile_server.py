#!/usr/bin/python3
"""A deliberately difficult HTTPS server on 127.0.0.1 for the client tests.

  hostile_server.py --dir DIR --mode MODE [--value N] [--text TEXT]
                    [--server-host NAME] [--server-cert KIND] [--ciphers LIST]
                    [--require-client-cert]

It makes a private CA (DIR/ca.pem), a server certificate and a client
identity (DIR/client-identity.pem: certificate then key), listens on an
ephemeral port and writes DIR/ready.json ({"port": N, "ca_file": ...}).
Each TLS handshake appends one line to DIR/handshakes: "failed",
"anonymous" or "client-certificate".

The server certificate (--server-cert) is one of:
  ecdsa             P-256 key, subject alternative name --server-host (default)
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
  stall-handshake   accept TCP and never answer the TLS handshake
  stall-response    complete TLS, read the request, never answer
  proxy             an HTTP CONNECT proxy (plain TCP); DIR/proxied records targets,
                    DIR/proxy-authorization the Proxy-Authorization headers
"""

import argparse
import datetime
import gzip
import json
import os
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


def padded(n):
    text = b'{"padding":""}'
    return text + b" " * (n - len(text)) if n >= len(text) else b" " * n


def serve_tls(conn, args):
    mode, n = args.mode, args.value
    if mode == "stall-response":
        read_request(conn)
        time.sleep(60)
        return
    request_line, headers, body = read_request(conn)
    if request_line is None:
        return
    if mode == "status":
        payload = b'{"error":"refused"}'
        conn.sendall(head(n, [("Content-Length", len(payload))]) + payload)
    elif mode == "body":
        conn.sendall(head(200, [("Content-Length", n)]) + padded(n))
    elif mode == "chunked":
        conn.sendall(head(200, [("Transfer-Encoding", "chunked")]) + chunked(padded(n)))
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
        conn.sendall(head(200, [("Connection", "close")]) + padded(n))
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--mode", required=True)
    parser.add_argument("--value", type=int, default=0)
    parser.add_argument("--text", default="")
    parser.add_argument("--server-host", default="127.0.0.1")
    parser.add_argument("--server-cert", default="ecdsa",
                        choices=["ecdsa", "cn-only", "sha1", "rsa1024", "rsa2048"])
    parser.add_argument("--ciphers")
    parser.add_argument("--require-client-cert", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)

    ca = pki.CertificateAuthority.load_or_create(args.dir, "Hostile test CA")
    cert_path, key_path = write_server_identity(ca, args.dir, args.server_host, args.server_cert)
    with open(os.path.join(args.dir, "client-identity.pem"), "w") as out:
        out.write(ca.client_identity_pem("test-client"))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    # The server itself accepts anything; the client's floor is under test.
    context.set_ciphers((args.ciphers or "ALL") + ":@SECLEVEL=0")
    if args.ciphers:
        context.maximum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(cert_path, key_path)
    context.load_verify_locations(os.path.join(args.dir, "ca.pem"))
    context.verify_mode = ssl.CERT_REQUIRED if args.require_client_cert else ssl.CERT_OPTIONAL

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    info = {"port": listener.getsockname()[1], "ca_file": os.path.join(args.dir, "ca.pem"),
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
