#!/usr/bin/env python3
"""A loopback HTTPS server of revocation lists for the tests.

Answers GET <path> from files in --dir: <name>.status (a number, default
200), <name>.headers ("Name: value" lines) and <name>.body, where <name> is
the path without its leading slash. With <name>.hang present it reads the
request and never answers. Every request path is appended to
<dir>/requests.log. Binds 127.0.0.1 on a free port and prints the port.
"""
import argparse
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback_server import listen_on_free_port, serve_forever, tls_context  # noqa: E402


def read_file(path, default=b""):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return default


def serve(conn, args):
    data = b""
    while True:
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(65536)
            if not chunk:
                return
            data += chunk
        head, data = data.split(b"\r\n\r\n", 1)
        path = head.split(b" ")[1].decode()
        name = os.path.join(args.dir, path.lstrip("/"))
        with open(os.path.join(args.dir, "requests.log"), "a") as log:
            log.write(path + "\n")
        if os.path.exists(name + ".hang"):
            while conn.recv(65536):
                pass
            return
        status = int(read_file(name + ".status", b"200").strip() or b"200")
        body = read_file(name + ".body")
        lines = ["HTTP/1.1 %d X" % status]
        for line in read_file(name + ".headers").decode().splitlines():
            if line.strip():
                lines.append(line)
        lines.append("Content-Length: %d" % len(body))
        conn.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + body)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--tls", choices=["1.2", "1.3"], help="the only protocol version offered")
    args = parser.parse_args()
    context = tls_context(args.cert, args.key, args.tls)
    listener = listen_on_free_port(16)
    serve_forever(listener, lambda conn, index: serve(conn, args),
                  lambda conn: context.wrap_socket(conn, server_side=True))


if __name__ == "__main__":
    main()
