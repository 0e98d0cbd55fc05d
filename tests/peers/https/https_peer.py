#!/usr/bin/python3
"""A small HTTPS server for the HTTPS client and time-zone tests.

Binds 127.0.0.1 on a free port, prints "PORT <n>" on standard output, and
serves until killed. Every connection and request is counted in a JSON stats
file (written after each event), so a test can see what reached the server even
when its own request failed.

Paths:
  /json                 200, a small JSON reply (Content-Length), kept alive
  /echo, any PUT        200, JSON describing the request that arrived
  /bytes/<n>            200, n pattern bytes (byte i is i % 251)
  /chunked              chunks of 4, 5 and 0 bytes and one trailer line
  /close-clean          HTTP/1.0, no length, body ended by close_notify and close
  /close-abrupt         the same, closed without close_notify
  /connection-close     HTTP/1.1 with "Connection: close" and no length
  /badlength            a Content-Length that is not a number
  /stream200k           Content-Length 200000, 1000 bytes with the header, the rest later
  /stall-body           Content-Length 10, 4 bytes, then nothing
  /json-then-close      like /json, then the server closes the kept connection
  /                     the time-zone reply (--zone, --status), or with --redirect a
  /zone                 301 to https://localhost:<port>/zone that gives it
"""
import argparse
import hashlib
import json
import os
import socket
import ssl
import sys
import threading
import time

lock = threading.Lock()
stats = {
    "accepted": 0,
    "handshakes": 0,
    "handshake_failures": 0,
    "closed": 0,
    "requests": 0,
    "request_bytes": 0,
    "log": [],
}
args = None
port = 0


def save_stats():
    if not args.stats_file:
        return
    tmp = args.stats_file + ".tmp"
    with open(tmp, "w") as f:
        json.dump(stats, f)
    os.replace(tmp, args.stats_file)


def bump(key, n=1):
    with lock:
        stats[key] += n
        save_stats()


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buf = b""

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            return False
        bump("request_bytes", len(data))
        self.buf += data
        return True

    def until(self, delim):
        while delim not in self.buf:
            if not self.fill():
                return None
        i = self.buf.index(delim) + len(delim)
        out, self.buf = self.buf[:i], self.buf[i:]
        return out

    def exactly(self, n):
        while len(self.buf) < n:
            if not self.fill():
                return None
        out, self.buf = self.buf[:n], self.buf[n:]
        return out


def pattern(n):
    block = bytes(i % 251 for i in range(251))
    return (block * (n // 251 + 1))[:n]


def send_json(sock, obj, status="200 OK", extra=""):
    body = json.dumps(obj).encode()
    head = "HTTP/1.1 %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n%s\r\n" % (
        status, len(body), extra)
    sock.sendall(head.encode() + body)


def abrupt_close(sock):
    # Dropping the TLS layer before shutdown sends no close_notify.
    try:
        sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    sock.close()


def clean_close(sock):
    # Sends close_notify without waiting for the client's own.
    try:
        sock.setblocking(False)
        sock.unwrap()
    except (OSError, ssl.SSLError, ValueError):
        pass
    sock.close()


def timezone_reply():
    return {"timezone": args.zone, "current_time": "2026-03-07T12:00:00", "status": args.status}


def handle(sock, conn_id):
    """Serves requests on one connection; returns how to close it."""
    reader = Reader(sock)
    while True:
        head = reader.until(b"\r\n\r\n")
        if head is None:
            return "clean"
        lines = head.decode("latin-1").split("\r\n")
        method, path, _ = (lines[0].split(" ") + ["", "", ""])[:3]
        headers = []
        length = 0
        for line in lines[1:]:
            if not line:
                continue
            name, _, value = line.partition(":")
            headers.append([name, value.strip()])
            if name.lower() == "content-length":
                length = int(value.strip())
        body = reader.exactly(length) if length else b""
        if body is None:
            return "clean"
        request = {
            "method": method,
            "path": path,
            "headers": headers,
            "body_length": len(body),
            "body_sha256": hashlib.sha256(body).hexdigest(),
            "connection": conn_id,
        }
        with lock:
            stats["requests"] += 1
            stats["log"].append(request)
            save_stats()
        conn_header = "X-Connection: %d\r\n" % conn_id

        if method == "PUT" or path == "/echo":
            send_json(sock, request, extra=conn_header)
        elif path == "/json":
            send_json(sock, {"hello": "world", "connection": conn_id}, extra=conn_header)
        elif path.startswith("/bytes/"):
            n = int(path[len("/bytes/"):])
            sock.sendall(("HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % n).encode() + pattern(n))
        elif path == "/chunked":
            sock.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n" + conn_header.encode() + b"\r\n"
                         b"4\r\nWiki\r\n5;ext=1\r\npedia\r\n0\r\nX-Trailer: yes\r\n\r\n")
        elif path in ("/close-clean", "/close-abrupt"):
            sock.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n" + pattern(5000))
            return "clean" if path == "/close-clean" else "abrupt"
        elif path == "/connection-close":
            sock.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil close")
            return "clean"
        elif path == "/badlength":
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nhello world!")
        elif path == "/stream200k":
            data = pattern(200000)
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + data[:1000])
            # Lets the client read the header with only the first 1000 bytes.
            time.sleep(0.3)
            sock.sendall(data[1000:])
        elif path == "/stall-body":
            sock.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd")
            while reader.fill():
                pass
            return "clean"
        elif path == "/json-then-close":
            send_json(sock, {"hello": "world", "connection": conn_id}, extra=conn_header)
            return "clean"
        elif path == "/" and args.redirect:
            location = "https://localhost:%d/zone" % port
            sock.sendall(("HTTP/1.1 301 Moved Permanently\r\nLocation: %s\r\nContent-Length: 0\r\n\r\n"
                          % location).encode())
        elif path in ("/", "/zone"):
            send_json(sock, timezone_reply(), extra=conn_header)
        else:
            send_json(sock, {"error": "not found"}, status="404 Not Found")


def serve(raw, context):
    with lock:
        stats["accepted"] += 1
        conn_id = stats["accepted"]
        save_stats()
    try:
        sock = context.wrap_socket(raw, server_side=True, do_handshake_on_connect=False)
        sock.settimeout(30)
        try:
            sock.do_handshake()
        except (ssl.SSLError, OSError):
            bump("handshake_failures")
            sock.close()
            return
        bump("handshakes")
        try:
            how = handle(sock, conn_id)
        except (ssl.SSLError, OSError):
            how = "abrupt"
        if how == "abrupt":
            abrupt_close(sock)
        else:
            clean_close(sock)
    finally:
        bump("closed")


def main():
    global args, port
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--stats-file")
    parser.add_argument("--zone", default="UTC+2")
    parser.add_argument("--status", default="success")
    parser.add_argument("--redirect", action="store_true")
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    port = listener.getsockname()[1]
    with lock:
        save_stats()
    sys.stdout.write("PORT %d\n" % port)
    sys.stdout.flush()
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=serve, args=(raw, context), daemon=True).start()


if __name__ == "__main__":
    main()
