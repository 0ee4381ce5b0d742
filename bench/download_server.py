#!/usr/bin/env python3
"""The loopback HTTP server of the download benchmarks (bench_downloads.py).

    download_server.py DATA_FILE [--lifetime SECONDS]

Listens on 127.0.0.1 (an ephemeral port), prints "port N" on its first line
and serves until its standard input closes or the lifetime (default 3600 s)
passes, whichever comes first. A thread per connection; every answer closes
its connection. Paths:

    /data/SIZE/NAME   200, the first SIZE bytes of DATA_FILE, sent with
                      sendfile (the kernel copies; the server is no limit)
    /paced/SIZE/NAME  200 announcing SIZE bytes, sent 16 KiB every 100 ms
                      until done, the client closes, or /release
    /status           "paced N": paced bodies being sent now
    /release          ends every paced body at once (their connections close)

Anything else is answered 404.
"""
import os
import socket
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

    def serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.answer, args=(conn,), daemon=True).start()

    def answer(self, conn):
        with conn:
            conn.settimeout(30)
            try:
                head = b""
                while b"\r\n\r\n" not in head:
                    got = conn.recv(4096)
                    if not got:
                        return
                    head += got
                    if len(head) > 65536:
                        return
                parts = head.split(b"\r\n", 1)[0].split(b" ")
                if len(parts) < 2 or parts[0] != b"GET":
                    return self.status(conn, 400, b"")
                path = parts[1].decode("ascii", "replace").split("?", 1)[0]
                self.route(conn, path)
            except OSError:
                pass

    def status(self, conn, code, body):
        reason = {200: "OK", 400: "Bad Request", 404: "Not Found"}[code]
        conn.sendall(b"HTTP/1.1 %d %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                     % (code, reason.encode(), len(body), body))

    def route(self, conn, path):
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
                return self.send_data(conn, size)
            if parts[1] == "paced":
                return self.send_paced(conn, size)
        return self.status(conn, 404, b"not here")

    def head(self, conn, size):
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                     b"Content-Length: %d\r\nConnection: close\r\n\r\n" % size)

    def send_data(self, conn, size):
        self.head(conn, size)
        conn.settimeout(None)
        with open(self.data_path, "rb") as f:
            sent = 0
            while sent < size:
                n = os.sendfile(conn.fileno(), f.fileno(), sent, size - sent)
                if n == 0:
                    return
                sent += n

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
    if len(sys.argv) == 4 and sys.argv[2] == "--lifetime":
        lifetime = float(sys.argv[3])
    server = Server(sys.argv[1])
    threading.Thread(target=server.serve, daemon=True).start()
    print("port %d" % server.port, flush=True)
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
