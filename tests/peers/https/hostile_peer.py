#!/usr/bin/python3
"""A TLS server that answers with replies a hostile or broken server could send.

Binds 127.0.0.1 on a free port, prints "PORT <n>", and answers each request by
its path, then closes the connection:
  /chunk/<hex>    a chunked reply whose first chunk-size line is <hex>, 64 bytes, close
  /length/<n>     "Content-Length: <n>", the 5 bytes "hello", close
"""
import argparse
import socketserver
import ssl


def reply_for(path):
    if path.startswith("/chunk/"):
        size = path[len("/chunk/"):]
        return ("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n%s\r\n" % size).encode() + b"x" * 64
    if path.startswith("/length/"):
        n = path[len("/length/"):]
        return ("HTTP/1.1 200 OK\r\nContent-Length: %s\r\n\r\nhello" % n).encode()
    return b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        try:
            sock = self.server.context.wrap_socket(self.request, server_side=True)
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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    args = parser.parse_args()
    server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.context.minimum_version = ssl.TLSVersion.TLSv1_2
    server.context.load_cert_chain(args.cert, args.key)
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
