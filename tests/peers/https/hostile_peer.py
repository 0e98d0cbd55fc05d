#!/usr/bin/python3
"""A TLS server that answers with replies a hostile or broken server could send.

Binds 127.0.0.1 on a free port, prints "PORT <n>", and answers each request by
its path, then closes the connection:
  /chunk/<hex>    a chunked reply whose first chunk-size line is <hex>, 64 bytes, close
  /length/<n>     "Content-Length: <n>", the 5 bytes "hello", close
"""
import argparse
import socket
import ssl
import sys
import threading


def reply_for(path):
    if path.startswith("/chunk/"):
        size = path[len("/chunk/"):]
        return ("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n%s\r\n" % size).encode() + b"x" * 64
    if path.startswith("/length/"):
        n = path[len("/length/"):]
        return ("HTTP/1.1 200 OK\r\nContent-Length: %s\r\n\r\nhello" % n).encode()
    return b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"


def serve(raw, context):
    try:
        sock = context.wrap_socket(raw, server_side=True)
        sock.settimeout(10)
        head = b""
        while b"\r\n\r\n" not in head:
            data = sock.recv(4096)
            if not data:
                return
            head += data
        path = head.split(b" ")[1].decode("latin-1")
        sock.sendall(reply_for(path))
        sock.unwrap()
    except (OSError, ssl.SSLError, IndexError):
        pass
    finally:
        raw.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.minimum_version = ssl.TLSVersion.TLSv1_2
    context.load_cert_chain(args.cert, args.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    sys.stdout.write("PORT %d\n" % listener.getsockname()[1])
    sys.stdout.flush()
    while True:
        raw, _ = listener.accept()
        threading.Thread(target=serve, args=(raw, context), daemon=True).start()


if __name__ == "__main__":
    main()
