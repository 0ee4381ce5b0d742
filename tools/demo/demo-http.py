#!/usr/bin/env python3
"""A loopback HTTP server for the demo and for trying the download service.

Serves the files under --root on 127.0.0.1 (an ephemeral port unless --port
is given). The first line on standard output is
    serving ROOT at http://127.0.0.1:PORT/
then one line per request. Files named with --slow are sent at --rate bytes
a second (with their full Content-Length announced), so a download of them
can be cancelled while it runs. The server ends on SIGINT or SIGTERM, or by
itself after --lifetime seconds.
"""
import argparse
import functools
import http.server
import os
import signal
import sys
import threading
import time


class Handler(http.server.SimpleHTTPRequestHandler):
    slow = frozenset()
    rate = 1024

    def log_message(self, fmt, *args):
        print(f"http: {self.command} {self.path}: {fmt % args}", flush=True)

    def log_request(self, code="-", size="-"):
        self.log_message("status %s", code)

    def log_error(self, fmt, *args):
        pass  # the status line says it

    def do_GET(self):
        name = self.path.split("?", 1)[0].lstrip("/")
        if name not in self.slow:
            super().do_GET()
            return
        path = self.translate_path(self.path)
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            self.send_error(404, "File not found")
            return
        self.send_response(200)
        self.send_header("Content-Type", self.guess_type(path))
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        piece = max(1, self.rate // 10)
        sent = 0
        try:
            while sent < len(data):
                self.wfile.write(data[sent:sent + piece])
                self.wfile.flush()
                sent += min(piece, len(data) - sent)
                time.sleep(0.1)
        except (BrokenPipeError, ConnectionResetError):
            self.log_message("client went away after %d of %d bytes (slow file)", sent, len(data))
            return
        self.log_message("sent %d bytes slowly", sent)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", required=True, help="folder to serve")
    parser.add_argument("--port", type=int, default=0, help="port (default: any free one)")
    parser.add_argument("--slow", action="append", default=[],
                        help="path below the root served slowly (repeatable)")
    parser.add_argument("--rate", type=int, default=1024, help="bytes a second of slow files")
    parser.add_argument("--lifetime", type=float, default=600, help="seconds before it ends by itself")
    args = parser.parse_args()

    root = os.path.abspath(args.root)
    handler = functools.partial(Handler, directory=root)
    Handler.slow = frozenset(s.lstrip("/") for s in args.slow)
    Handler.rate = args.rate
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), handler)
    server.daemon_threads = True

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    timer = threading.Timer(args.lifetime, stop)
    timer.daemon = True
    timer.start()
    print(f"serving {root} at http://127.0.0.1:{server.server_address[1]}/", flush=True)
    server.serve_forever()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
