#!/usr/bin/python3
"""A deliberately difficult HTTPS server on 127.0.0.1 for the client tests.

  hostile_server.py --dir DIR --mode MODE [--value N] [--server-host NAME]
                    [--require-client-cert]

It makes a private CA (DIR/ca.pem), a server certificate and a client
identity (DIR/client-identity.pem: certificate then key), listens on an
ephemeral port and writes DIR/ready.json ({"port": N, "ca_file": ...}).
Every connection is served by MODE:
  status N          reply with status N and a small body
  body N            reply 200 with exactly N body bytes and a Content-Length
  chunked N         reply 200 with N body bytes, chunked
  close N           reply 200 with N body bytes, ended by closing the connection
  declare N         declare Content-Length N, send nothing, keep the connection
  cut N             declare Content-Length N, send 10 bytes, close
  echo              reply 200 with the request line, headers and body as JSON
  stall-handshake   accept TCP and never answer the TLS handshake
  stall-response    complete TLS, read the request, never answer
  proxy             an HTTP CONNECT proxy (plain TCP); DIR/proxied records targets
"""

import argparse
import json
import os
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                                "devcp"))
import pki  # noqa: E402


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
        data = padded(n)
        out = head(200, [("Transfer-Encoding", "chunked")])
        for start in range(0, len(data), 32768):
            part = data[start:start + 32768]
            out += b"%x\r\n" % len(part) + part + b"\r\n"
        conn.sendall(out + b"0\r\n\r\n")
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
        conn = context.wrap_socket(raw, server_side=True)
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
    with open(os.path.join(args.dir, "proxied"), "a") as out:
        out.write(target + "\n")
    host, _, port = target.rpartition(":")
    upstream = socket.create_connection((host, int(port)))
    raw.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    threading.Thread(target=relay, args=(upstream, raw), daemon=True).start()
    relay(raw, upstream)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--mode", required=True)
    parser.add_argument("--value", type=int, default=0)
    parser.add_argument("--server-host", default="127.0.0.1")
    parser.add_argument("--require-client-cert", action="store_true")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)

    ca = pki.CertificateAuthority.load_or_create(args.dir, "Hostile test CA")
    cert_path, key_path = ca.write_server_identity(args.dir, [args.server_host])
    with open(os.path.join(args.dir, "client-identity.pem"), "w") as out:
        out.write(ca.client_identity_pem("test-client"))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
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
