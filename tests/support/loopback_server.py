"""What the loopback test servers share: a TLS context with an optional
pinned protocol version, a listener on a free 127.0.0.1 port that prints the
port on its first line, one thread per connection, and a relay of bytes.

The servers put this folder on their path: it is tests/support."""
import socket
import ssl
import threading


def tls_context(cert, key, version=None):
    """A server context for the certificate; `version` "1.2" or "1.3" is
    then the only protocol version offered, None keeps the defaults."""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if version is not None:
        chosen = {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}[version]
        context.minimum_version = chosen
        context.maximum_version = chosen
    return context


def listen_on_free_port(backlog):
    """A listener on 127.0.0.1 at a port the kernel chose, printed."""
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(backlog)
    print(listener.getsockname()[1], flush=True)
    return listener


def close_quietly(conn):
    try:
        conn.close()
    except OSError:
        pass


def serve_forever(listener, handle, wrap=None):
    """Runs handle(conn, index) on a thread of its own for each connection
    (index counts from 1), on wrap(conn) when `wrap` is given. A socket or
    TLS error ends the connection; it is closed afterwards."""
    index = 0
    while True:
        conn, _ = listener.accept()
        index += 1

        def run(conn=conn, index=index):
            try:
                if wrap is not None:
                    conn = wrap(conn)
                handle(conn, index)
            except (OSError, ssl.SSLError):
                pass
            finally:
                close_quietly(conn)

        threading.Thread(target=run, daemon=True).start()


def relay(source, sink):
    """Sends on to `sink` what `source` sends, until it ends or fails."""
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
