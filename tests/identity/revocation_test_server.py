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
import socket
import ssl
import sys
import threading
import time


def read_file(path, default=b""):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError:
        return default


def serve(conn, args):
    data = b""
    try:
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
    except (OSError, ssl.SSLError):
        pass
    finally:
        try:
            conn.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--tls", choices=["1.2", "1.3"], help="the only protocol version offered")
    args = parser.parse_args()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    if args.tls is not None:
        version = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}[args.tls]
        context.minimum_version = version
        context.maximum_version = version
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        raw, _ = listener.accept()
        try:
            conn = context.wrap_socket(raw, server_side=True)
        except (OSError, ssl.SSLError):
            raw.close()
            continue
        threading.Thread(target=serve, args=(conn, args), daemon=True).start()


if __name__ == "__main__":
    main()
