#!/usr/bin/env python3
"""The loopback HTTP server of the download benchmarks (bench_downloads.py).

    download_server.py DATA_FILE [--lifetime SECONDS] [--tls CERT KEY]

Listens on 127.0.0.1 (an ephemeral port), prints "port N" on its first line
(with --tls, "tls N" on the second: the same paths over TLS, CERT and KEY in
PEM) and serves until its standard input closes or the lifetime (default
3600 s) passes, whichever comes first. A thread per connection; a /data/
answer to an HTTP/1.1 request without "Connection: close" keeps its
connection for the next request (as common servers do), every other answer
closes it. Paths:

    /data/SIZE/NAME   200, the first SIZE bytes of DATA_FILE, sent with
                      sendfile (the kernel copies; the server is no limit;
                      over TLS from memory in 1 MiB writes)
    /paced/SIZE/NAME  200 announcing SIZE bytes, sent 16 KiB every 100 ms
                      until done, the client closes, or /release
    /status           "paced N": paced bodies being sent now
    /release          ends every paced body at once (their connections close)

Anything else is answered 404.
"""
import mmap
import os
import socket
import ssl
import sys
import threading
import time

PACE_PIECE = 16 * 1024
PACE_DELAY = 0.1


class Server:
    def __init__(self, data_path):
        self.data_path = data_path
        self.data_size = os.path.getsize(data_path)
        self.lock = threading.Lock()
        self.paced = 0
        self.released = threading.Condition(self.lock)
        self.generation = 0  # /release counts up: paced bodies of an older generation end
        self.stopping = threading.Event()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1024)
        self.port = self.listener.getsockname()[1]
        self.mapped = None

    def serve(self, listener, context=None):
        while not self.stopping.is_set():
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            threading.Thread(target=self.answer, args=(conn, context), daemon=True).start()

    def answer(self, conn, context):
        try:
            conn.settimeout(30)
            # The head and the body are two writes: on a kept connection the
            # second must not wait for the client's delayed ACK (40 ms).
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if context is not None:
                conn = context.wrap_socket(conn, server_side=True)
            pending = b""
            while True:
                head = pending
                while b"\r\n\r\n" not in head:
                    got = conn.recv(4096)
                    if not got:
                        return
                    head += got
                    if len(head) > 65536:
                        return
                head, pending = head.split(b"\r\n\r\n", 1)
                lines = head.split(b"\r\n")
                parts = lines[0].split(b" ")
                if len(parts) < 3 or parts[0] != b"GET":
                    return self.status(conn, 400, b"")
                keep = parts[2] == b"HTTP/1.1" and not any(
                    line.lower().startswith(b"connection:") and b"close" in line.lower() for line in lines[1:])
                path = parts[1].decode("ascii", "replace").split("?", 1)[0]
                if not (self.route(conn, path, keep) and keep):
                    return
        except (OSError, ssl.SSLError):
            pass
        finally:
            conn.close()

    def status(self, conn, code, body):
        """Answers and closes (False: the connection is not kept)."""
        reason = {200: "OK", 400: "Bad Request", 404: "Not Found"}[code]
        conn.sendall(b"HTTP/1.1 %d %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                     % (code, reason.encode(), len(body), body))
        return False

    def route(self, conn, path, keep=False):
        """Answers `path`; True when the connection may serve the next request."""
        parts = path.split("/")
        if path == "/status":
            with self.lock:
                paced = self.paced
            return self.status(conn, 200, b"paced %d" % paced)
        if path == "/release":
            with self.lock:
                self.generation += 1
                self.released.notify_all()
            return self.status(conn, 200, b"released")
        if len(parts) == 4 and parts[1] in ("data", "paced") and parts[2].isdigit():
            size = int(parts[2])
            if parts[1] == "data" and size <= self.data_size:
                return self.send_data(conn, size, keep)
            if parts[1] == "paced":
                return self.send_paced(conn, size)
        return self.status(conn, 404, b"not here")

    def head(self, conn, size, keep=False):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     b"Content-Length: %d\r\n%s\r\n" % (size, b"" if keep else b"Connection: close\r\n"))

    def send_data(self, conn, size, keep):
        self.head(conn, size, keep)
        conn.settimeout(None)
        if isinstance(conn, ssl.SSLSocket):
            if self.mapped is None:
                with open(self.data_path, "rb") as f:
                    self.mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
            view = memoryview(self.mapped)
            for at in range(0, size, 1 << 20):
                conn.sendall(view[at:min(size, at + (1 << 20))])
            conn.settimeout(30)
            return True
        with open(self.data_path, "rb") as f:
            sent = 0
            while sent < size:
                n = os.sendfile(conn.fileno(), f.fileno(), sent, size - sent)
                if n == 0:
                    return False
                sent += n
        conn.settimeout(30)
        return True

    def send_paced(self, conn, size):
        self.head(conn, size)
        piece = b"p" * PACE_PIECE
        with self.lock:
            self.paced += 1
            generation = self.generation
        try:
            sent = 0
            while sent < size:
                n = min(PACE_PIECE, size - sent)
                conn.sendall(piece[:n])
                sent += n
                with self.lock:
                    if self.generation == generation:
                        self.released.wait(PACE_DELAY)
                    if self.generation != generation:
                        return
        finally:
            with self.lock:
                self.paced -= 1


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    lifetime = 3600.0
    tls = None
    rest = sys.argv[2:]
    while rest:
        if rest[0] == "--lifetime" and len(rest) >= 2:
            lifetime = float(rest[1])
            rest = rest[2:]
        elif rest[0] == "--tls" and len(rest) >= 3:
            tls = (rest[1], rest[2])
            rest = rest[3:]
        else:
            print(__doc__, file=sys.stderr)
            return 2
    server = Server(sys.argv[1])
    threading.Thread(target=server.serve, args=(server.listener,), daemon=True).start()
    print("port %d" % server.port, flush=True)
    if tls is not None:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(*tls)
        secure = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        secure.bind(("127.0.0.1", 0))
        secure.listen(1024)
        threading.Thread(target=server.serve, args=(secure, context), daemon=True).start()
        print("tls %d" % secure.getsockname()[1], flush=True)
    # Ends when the parent closes our standard input (or dies), or at the lifetime.
    ended = threading.Event()

    def watch_stdin():
        try:
            sys.stdin.read()
        finally:
            ended.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    ended.wait(lifetime)
    server.stopping.set()
    with server.lock:
        server.generation += 1
        server.released.notify_all()
    server.listener.close()
    time.sleep(0.2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
