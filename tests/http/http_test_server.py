#!/usr/bin/env python3
"""Loopback servers for the HTTP client tests.

origin: an HTTP/1.1 server (TLS with --cert/--key; --tls 1.2 or 1.3 pins
        the protocol version) whose answer depends on the path; by default
        it echoes the request head it received.
proxy:  a CONNECT proxy that logs each request head it receives (--log) and
        tunnels to the target, or refuses with --refuse STATUS.

Binds 127.0.0.1 on a free port and prints the port on its first line.
"""
import argparse
import os
import socket
import ssl
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from loopback_server import listen_on_free_port, relay, serve_forever, tls_context  # noqa: E402


def read_head(conn, pending=b""):
    data = pending
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    return head + b"\r\n\r\n", rest


def response(status, reason, body=b"", headers=(), keep_alive=True, length=True):
    lines = ["HTTP/1.1 %d %s" % (status, reason)]
    lines += list(headers)
    if length:
        lines.append("Content-Length: %d" % len(body))
    if not keep_alive:
        lines.append("Connection: close")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def note_end(args, how):
    if args.log:
        with open(args.log, "a") as log:
            log.write(how + "\n")


def serve_origin(conn, index, args):
    pending = b""
    count = 0
    while True:
        try:
            head, pending = read_head(conn, pending)
        except ssl.SSLEOFError:
            note_end(args, "eof without close_notify")
            return
        if head is None:
            if isinstance(conn, ssl.SSLSocket):
                note_end(args, "close_notify")
            return
        count += 1
        target = head.split(b" ")[1].decode()
        path = target.split("?")[0]
        keep = b"connection: close" not in head.lower()
        tag = ["X-Conn: %d" % index, "X-Req: %d" % count]
        if path == "/silent":
            time.sleep(30)
            return
        if path.startswith("/status/"):
            code = int(path.split("/")[2])
            conn.sendall(response(code, "Not Found", b"missing", tag, keep))
        elif path == "/dup":
            conn.sendall(response(200, "OK", b"dup", tag + ["X-A: 1", "x-a: 2"], keep))
        elif path == "/junk":
            conn.sendall(response(200, "OK", b"first", tag, keep) + b"JUNK")
        elif path == "/keepalive":
            conn.sendall(response(200, "OK", b"ka", tag + ["Keep-Alive: timeout=30, max=100"], keep))
        elif path == "/close-after":
            conn.sendall(response(200, "OK", b"once", tag, True))
            conn.shutdown(socket.SHUT_RDWR)
            conn.close()
            return
        elif path.startswith("/big/"):
            size = int(path.split("/")[2])
            conn.sendall(response(200, "OK", b"b" * size, tag, keep))
        elif path == "/noclen":
            conn.sendall(response(200, "OK", b"until the end", tag, False, length=False))
            conn.close()
            return
        else:
            conn.sendall(response(200, "OK", head, tag, keep))
        if not keep:
            conn.close()
            return


def serve_proxy(conn, args):
    head, rest = read_head(conn)
    if head is None:
        return
    with open(args.log, "ab") as log:
        log.write(head)
    if args.refuse:
        conn.sendall(response(args.refuse, "Proxy Authentication Required", b"denied", (), False))
        conn.close()
        return
    host, port = head.split(b" ")[1].decode().rsplit(":", 1)
    upstream = socket.create_connection((host, int(port)))
    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    if rest:
        upstream.sendall(rest)

    def pump(source, sink):
        relay(source, sink)
        for s in (source, sink):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    threading.Thread(target=pump, args=(upstream, conn), daemon=True).start()
    pump(conn, upstream)


def serve_tls_data(conn):
    """100 bytes right after the handshake, then close_notify, then the end."""
    conn.sendall(b"d" * 100)
    conn.settimeout(1.0)
    try:
        conn.unwrap()  # sends close_notify; the peer need not answer
    except (OSError, ssl.SSLError):
        pass


def serve_dribble(conn, args):
    """Relays to --target, sending what the target says one byte at a time."""
    upstream = socket.create_connection(("127.0.0.1", args.target))
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def down():
        try:
            while True:
                data = upstream.recv(65536)
                if not data:
                    break
                for i in range(len(data)):
                    conn.sendall(data[i:i + 1])
                    time.sleep(0.0005)
        except OSError:
            pass
        try:
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    threading.Thread(target=down, daemon=True).start()
    relay(conn, upstream)
    time.sleep(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["origin", "proxy", "tlsdata", "dribble"])
    parser.add_argument("--target", type=int, default=0)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--log")
    parser.add_argument("--refuse", type=int, default=0)
    parser.add_argument("--tls", choices=["1.2", "1.3"])
    args = parser.parse_args()

    listener = listen_on_free_port(64)
    wrap = None
    if args.cert:
        context = tls_context(args.cert, args.key, args.tls)
        wrap = lambda conn: context.wrap_socket(conn, server_side=True, suppress_ragged_eofs=False)  # noqa: E731

    def handle(conn, index):
        if args.mode == "origin":
            serve_origin(conn, index, args)
        elif args.mode == "tlsdata":
            serve_tls_data(conn)
        elif args.mode == "dribble":
            serve_dribble(conn, args)
        else:
            serve_proxy(conn, args)

    serve_forever(listener, handle, wrap)


if __name__ == "__main__":
    sys.exit(main())
