#!/usr/bin/python3
"""An HTTP CONNECT proxy for the HTTPS client tests.

Binds 127.0.0.1 on a free port and prints "PORT <n>". Tunnels CONNECT requests
to loopback targets only; with --deny it answers 403 instead.
"""
import argparse
import socket
import sys
import threading


def pipe(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(client, deny):
    head = b""
    while b"\r\n\r\n" not in head:
        data = client.recv(4096)
        if not data:
            client.close()
            return
        head += data
    method, target = head.split(b"\r\n", 1)[0].split(b" ")[:2]
    host, _, port = target.decode().rpartition(":")
    if deny or method != b"CONNECT" or host not in ("localhost", "127.0.0.1"):
        client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
        client.close()
        return
    upstream = socket.create_connection(("127.0.0.1", int(port)))
    client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    threading.Thread(target=pipe, args=(upstream, client), daemon=True).start()
    pipe(client, upstream)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--deny", action="store_true")
    args = parser.parse_args()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    sys.stdout.write("PORT %d\n" % listener.getsockname()[1])
    sys.stdout.flush()
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, args.deny), daemon=True).start()


if __name__ == "__main__":
    main()
