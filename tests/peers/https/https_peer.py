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
  /files/<name>         with --files DIR: that file, with Content-Length; query
                        "rate=<bytes/s>" throttles it, "stall=<n>" sends n body
                        bytes and then nothing; a missing file is a 404
  anything else         404

--script FILE scripts replies before all of the above: a JSON object from
"METHOD /path" (query string left off) to a list of replies, each
{"status": "200 OK", "headers": {name: value} or [[name, value], ...], "body": text or
"json": value, "delay": seconds before it is sent};
successive requests take successive replies, the last one repeats. "{port}" in
any text becomes the server's port. --save-bodies DIR writes each request body
to DIR/<request number>.bin.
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
import urllib.parse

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
script = {}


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


def send_scripted(sock, key):
    """Sends the next scripted reply for the key; False when none is scripted."""
    with lock:
        replies = script.get(key)
        if not replies:
            return False
        reply = replies.pop(0) if len(replies) > 1 else replies[0]
    time.sleep(reply.get("delay", 0))
    sub = lambda text: text.replace("{port}", str(port))
    if "json" in reply:
        body = sub(json.dumps(reply["json"])).encode()
    else:
        body = sub(reply.get("body", "")).encode()
    head = "HTTP/1.1 %s\r\n" % reply.get("status", "200 OK")
    headers = reply.get("headers", [])
    for name, value in headers.items() if isinstance(headers, dict) else headers:
        head += "%s: %s\r\n" % (name, sub(value))
    head += "Content-Length: %d\r\n\r\n" % len(body)
    sock.sendall(head.encode() + body)
    return True


def send_file(sock, reader, path):
    """Serves /files/<name>; returns how to close the connection, or None to keep it."""
    parsed = urllib.parse.urlsplit(path)
    name = urllib.parse.unquote(parsed.path[len("/files/"):])
    query = urllib.parse.parse_qs(parsed.query)
    full = os.path.join(args.files or "/nonexistent", os.path.basename(name))
    if not args.files or not os.path.isfile(full):
        send_json(sock, {"error": "not found"}, status="404 Not Found")
        return None
    with open(full, "rb") as f:
        data = f.read()
    sock.sendall(("HTTP/1.1 200 OK\r\nContent-Type: application/x-tar\r\nContent-Length: %d\r\n\r\n"
                  % len(data)).encode())
    if "stall" in query:
        sock.sendall(data[:int(query["stall"][0])])
        while reader.fill():
            pass
        return "clean"
    rate = int(query["rate"][0]) if "rate" in query else 0
    step = 4096
    for i in range(0, len(data), step):
        sock.sendall(data[i:i + step])
        if rate:
            time.sleep(step / rate)
    return None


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
            number = stats["requests"]
            # The body is on disk before the request shows in the stats file
            # that a test polls.
            if args.save_bodies:
                with open(os.path.join(args.save_bodies, "%d.bin" % number), "wb") as f:
                    f.write(body)
            stats["log"].append(request)
            save_stats()
        if send_scripted(sock, method + " " + path.split("?")[0]):
            continue
        if path.startswith("/files/"):
            how = send_file(sock, reader, path)
            if how:
                return how
            continue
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
    parser.add_argument("--script")
    parser.add_argument("--files")
    parser.add_argument("--save-bodies")
    args = parser.parse_args()
    if args.script:
        with open(args.script) as f:
            script.update(json.load(f))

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
