#!/usr/bin/env python3
"""The rig's loopback HTTPS server (rig/tls_server.h starts it from a test).

    tls_server.py FOLDER

Makes a CA and server certificates in FOLDER with openssl, listens on
127.0.0.1 on a free port per certificate and one for control, and writes
FOLDER/ready ("NAME PORT" lines and "pid PID"). The test connects to the
control port; when that connection closes (the test ended, or crashed), or
none came within 20 s, or after 10 minutes in any case, the server stops and
removes FOLDER.

Certificates (a CA's, all for 30 days unless said):
  good       DNS:localhost, IP:127.0.0.1
  othername  DNS:other.invalid
  wrongip    IP:127.0.0.2 and a DNS entry "127.0.0.1" (which must not count)
  expired    DNS:localhost, IP:127.0.0.1, valid only in January 2025
  otherca    DNS:localhost, IP:127.0.0.1, from another CA (other-ca.pem), which
             the server sends along as the root of its chain

Paths (files from FOLDER/www; each request is a line of FOLDER/requests.log:
"TARGET range=RANGE if-range=IF-RANGE", "-" for a header not sent):
  /NAME                 the file, Content-Length, its ETag ("LENGTH-H": the
                        length and the first 8 hex digits of the file's
                        SHA-256); Range "bytes=N-" gets a 206 with
                        Content-Range, or a 416 ("bytes */LENGTH") when N is
                        past the end; an If-Range other than the ETag gets
                        the whole file
  /chunked/NAME         the file in chunks of 16 KiB and the last chunk
  /chunked-cut/NAME     the same, the connection closed in the middle of a
                        chunk once half the file is out (no TLS close_notify)
  /cut/NAME             Content-Length, then closed after half the file (no
                        close_notify)
  /cut-notify/NAME      Content-Length, half the file, then the close_notify:
                        a clean TLS end that is still a short body
  /cut-once/NAME        as /cut/NAME the first time, then as /NAME (Range too)
  /trickle/NAME         Content-Length, 1 KiB every 0.1 s
  /hold/NAME            Content-Length, 1 KiB, then nothing for 20 s
  /overlong/NAME        as /NAME, but a 206 has no Content-Length and sends
                        1,000 bytes more than its range before it closes
  /keep/NAME            as /NAME without "Connection: close": the
                        connection serves the next request
  /renegotiate/NAME     Content-Length, half the file, then the server asks
                        for a new handshake (TLS 1.2: a HelloRequest; TLS
                        1.3: a KeyUpdate), then the rest

Every answer that is whole ends with the server's close_notify (a /keep/
answer once the client closes), the fault modes above without one. Each
connection is a line of FOLDER/connections.log once it has ended:
"requests=N close_notify=yes|no protocol=VERSION", close_notify saying
whether the client's came.

Fronts: the test writes "front PORT" on the control connection; the server
answers with the port of a new listener (the good certificate) whose every
connection is TLS in front of a plain one to 127.0.0.1:PORT (the rig's
HttpServer), byte for byte both ways, so that every fault mode of that
server comes over TLS: the plain server's end of stream is a TCP end
without close_notify (a cut), its reset a reset; the client's close_notify
ends the connection.
"""
import ctypes
import hashlib
import os
import select
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

CERTS = {
    "good": "DNS:localhost,IP:127.0.0.1",
    "othername": "DNS:other.invalid",
    "wrongip": "IP:127.0.0.2,DNS:127.0.0.1",
    "expired": "DNS:localhost,IP:127.0.0.1",
    "otherca": "DNS:localhost,IP:127.0.0.1",
}
CA_CONFIG = """[ca]
default_ca = d
[d]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = p
unique_subject = no
copy_extensions = none
[p]
commonName = supplied
"""


def openssl(folder, *args):
    subprocess.run(("openssl",) + args, cwd=folder, check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(folder):
    openssl(folder, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
            "-out", "ca.pem", "-days", "30", "-subj", "/CN=zx test CA")
    openssl(folder, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "other-ca.key",
            "-out", "other-ca.pem", "-days", "30", "-subj", "/CN=zx other CA")
    openssl(folder, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key",
            "-out", "server.csr", "-subj", "/CN=zx test server")
    with open(os.path.join(folder, "ca.cnf"), "w") as f:
        f.write(CA_CONFIG)
    open(os.path.join(folder, "index.txt"), "w").close()
    with open(os.path.join(folder, "serial"), "w") as f:
        f.write("1000\n")
    now = time.time()
    for name, san in CERTS.items():
        with open(os.path.join(folder, name + ".ext"), "w") as f:
            f.write("basicConstraints = CA:FALSE\nextendedKeyUsage = serverAuth\n"
                    "subjectAltName = %s\n" % san)
        if name == "expired":
            start, end = "20250101000000Z", "20250201000000Z"
        else:
            start = time.strftime("%Y%m%d%H%M%SZ", time.gmtime(now - 86400))
            end = time.strftime("%Y%m%d%H%M%SZ", time.gmtime(now + 30 * 86400))
        ca = "other-ca" if name == "otherca" else "ca"
        openssl(folder, "ca", "-batch", "-config", "ca.cnf", "-in", "server.csr", "-cert",
                ca + ".pem", "-keyfile", ca + ".key", "-startdate", start, "-enddate", end,
                "-extfile", name + ".ext", "-notext", "-out", name + ".pem")
        if name == "otherca":
            with open(os.path.join(folder, name + ".pem"), "a") as chain, \
                    open(os.path.join(folder, "other-ca.pem")) as root:
                chain.write(root.read())


class ClientClosed(Exception):
    """The client ended the connection: with its close_notify (clean) or without."""

    def __init__(self, clean):
        Exception.__init__(self)
        self.clean = clean


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        try:
            piece = conn.recv(4096)
        except ssl.SSLEOFError:
            raise ClientClosed(False)
        if not piece:
            raise ClientClosed(True)  # its close_notify (ragged ends raise above)
        if len(data) > 65536:
            return None
        data += piece
    lines = data.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return parts[1] if len(parts) > 1 else "/", headers


CUT_ONCE = set()


def ask_for_handshake(conn):
    """Asks the client for a new handshake in the middle of the answer: a
    HelloRequest (TLS 1.2) or a KeyUpdate (TLS 1.3), through the OpenSSL the
    ssl module runs on. False when that is not to be had here."""
    try:
        libssl = ctypes.CDLL("libssl.so.3")
        # CPython's SSL socket object: its reference count and type, the
        # socket's weak reference, then the SSL pointer (checked below by
        # the descriptor it holds).
        word = ctypes.sizeof(ctypes.c_void_p)
        pointer = ctypes.c_void_p.from_address(id(conn._sslobj) + 3 * word).value
        libssl.SSL_get_fd.argtypes = [ctypes.c_void_p]
        if not pointer or libssl.SSL_get_fd(pointer) != conn.fileno():
            return False
        for name in ("SSL_renegotiate", "SSL_do_handshake"):
            getattr(libssl, name).argtypes = [ctypes.c_void_p]
        libssl.SSL_key_update.argtypes = [ctypes.c_void_p, ctypes.c_int]
        if conn.version() == "TLSv1.3":
            return libssl.SSL_key_update(pointer, 1) == 1  # SSL_KEY_UPDATE_REQUESTED
        return libssl.SSL_renegotiate(pointer) == 1 and libssl.SSL_do_handshake(pointer) == 1
    except (OSError, AttributeError):
        return False


def answer(conn, www, target, headers):
    """Answers one request; True when the answer went out whole (and the
    connection may end with the server's close_notify)."""
    mode, _, name = target.lstrip("/").rpartition("/")
    with open(os.path.join(os.path.dirname(www), "requests.log"), "a") as log:
        log.write("%s range=%s if-range=%s\n" % (target, headers.get("range", "-"),
                                                  headers.get("if-range", "-")))
    if mode == "cut-once":
        mode = "cut" if name not in CUT_ONCE else ""
        CUT_ONCE.add(name)
    path = os.path.join(www, os.path.basename(name))
    if not os.path.isfile(path):
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        return True
    with open(path, "rb") as f:
        body = f.read()
    etag = '"%x-%s"' % (len(body), hashlib.sha256(body).hexdigest()[:8])
    if mode in ("chunked", "chunked-cut"):
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n")
        half = len(body) // 2
        for at in range(0, len(body), 16384):
            piece = body[at:at + 16384]
            if mode == "chunked-cut" and at + len(piece) > half:
                conn.sendall(b"%x\r\n" % len(piece) + piece[:max(1, half - at)])
                time.sleep(0.2)
                return False
            conn.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n")
        conn.sendall(b"0\r\n\r\n")
        return True
    first = 0
    asked = headers.get("range", "")
    if mode in ("", "overlong", "keep") and asked.startswith("bytes=") and asked.endswith("-"):
        first = int(asked[6:-1])
        guard = headers.get("if-range")
        if guard is not None and guard != etag:
            first = 0
        elif first >= len(body):
            conn.sendall(("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */%d\r\n"
                          "Content-Length: 0\r\nConnection: close\r\n\r\n" % len(body)).encode())
            return True
    if first > 0:
        head = ("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes %d-%d/%d\r\n"
                % (first, len(body) - 1, len(body)))
    else:
        head = "HTTP/1.1 200 OK\r\n"
    if not (mode == "overlong" and first > 0):
        head += "Content-Length: %d\r\n" % (len(body) - first)
    head += "ETag: %s\r\nAccept-Ranges: bytes\r\n" % etag
    head += "\r\n" if mode == "keep" else "Connection: close\r\n\r\n"
    conn.sendall(head.encode("latin-1"))
    rest = body[first:]
    if mode == "overlong" and first > 0:
        conn.sendall(rest + b"z" * 1000)
        return False
    if mode in ("cut", "cut-notify"):
        conn.sendall(rest[:len(rest) // 2])
        time.sleep(0.2)
        return mode == "cut-notify"
    if mode == "trickle":
        for at in range(0, len(rest), 1024):
            conn.sendall(rest[at:at + 1024])
            time.sleep(0.1)
    elif mode == "hold":
        conn.sendall(rest[:1024])
        time.sleep(20)
        return False
    elif mode == "renegotiate":
        conn.sendall(rest[:len(rest) // 2])
        if not ask_for_handshake(conn):
            return False
        conn.sendall(rest[len(rest) // 2:])
    else:
        conn.sendall(rest)
    return True


def serve_connection(raw, context, www):
    conn = raw
    requests, client_notify, protocol = 0, False, "-"
    try:
        raw.settimeout(30)
        # A TCP end without the client's close_notify raises, so that the two are told apart.
        conn = context.wrap_socket(raw, server_side=True, suppress_ragged_eofs=False)
        protocol = conn.version()
        while True:
            try:
                request = read_head(conn)
            except ClientClosed as closed:
                client_notify = closed.clean
                if closed.clean:
                    conn.unwrap()  # its close_notify came: ours goes back
                break
            if request is None:
                break
            requests += 1
            whole = answer(conn, www, request[0], request[1])
            if whole and request[0].startswith("/keep/"):
                continue
            if whole:
                # The server's close_notify, then the client's is waited for.
                conn.settimeout(5)
                conn.unwrap()
                client_notify = True
            break
    except (OSError, ssl.SSLError, ValueError):
        pass  # a refused handshake or a client gone: what the tests provoke
    finally:
        conn.close()  # without close_notify unless sent above: the end a crashed server gives
        with open(os.path.join(os.path.dirname(www), "connections.log"), "a") as log:
            log.write("requests=%d close_notify=%s protocol=%s\n"
                      % (requests, "yes" if client_notify else "no", protocol))


def front(raw, context, port):
    """TLS in front of a plain connection to 127.0.0.1:PORT, one request and
    answer after another (the client never pipelines)."""
    conn, back, reset = raw, None, False
    try:
        raw.settimeout(30)
        conn = context.wrap_socket(raw, server_side=True, suppress_ragged_eofs=False)
        back = socket.create_connection(("127.0.0.1", port), timeout=30)
        while True:
            ready = [conn] if conn.pending() else select.select([conn, back], [], [], 30)[0]
            if not ready:
                break
            if conn in ready:
                try:
                    data = conn.recv(65536)
                except ssl.SSLEOFError:
                    data = b""
                if not data:
                    break  # the client's close_notify, or its cut
                back.sendall(data)
            if back in ready:
                try:
                    data = back.recv(65536)
                except ConnectionResetError:
                    reset = True
                    break
                if not data:
                    break  # the plain server closed: a TCP end without close_notify
                conn.sendall(data)
    except (OSError, ssl.SSLError, ValueError):
        pass
    finally:
        if reset:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
        if back is not None:
            back.close()


def listen():
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.bind(("127.0.0.1", 0))
    s.listen(64)
    return s


def main():
    folder = os.path.abspath(sys.argv[1])
    www = os.path.join(folder, "www")
    os.makedirs(www, exist_ok=True)
    try:
        make_certificates(folder)
        listeners = {}
        for name in CERTS:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(os.path.join(folder, name + ".pem"),
                                    os.path.join(folder, "server.key"))
            listeners[listen()] = context
            if name == "good":
                listeners_good = context
        control = listen()
        lines = ["control %d" % control.getsockname()[1], "pid %d" % os.getpid()]
        lines += ["%s %d" % (n, s.getsockname()[1]) for n, s in zip(CERTS, listeners)]
        with open(os.path.join(folder, "ready.tmp"), "w") as f:
            f.write("\n".join(lines) + "\n")
        os.rename(os.path.join(folder, "ready.tmp"), os.path.join(folder, "ready"))
        ready, _, _ = select.select([control], [], [], 20)
        if not ready:
            return
        test, _ = control.accept()
        fronts = {}
        deadline = time.time() + 600
        while time.time() < deadline:
            ready, _, _ = select.select([test] + list(listeners) + list(fronts), [], [], 1)
            if test in ready:
                command = test.recv(64)
                if not command:
                    return
                if command.startswith(b"front "):
                    s = listen()
                    fronts[s] = int(command.split()[1])
                    test.sendall(b"%d\n" % s.getsockname()[1])
            for s in ready:
                if s in listeners:
                    conn, _ = s.accept()
                    threading.Thread(target=serve_connection, args=(conn, listeners[s], www),
                                     daemon=True).start()
                elif s in fronts:
                    conn, _ = s.accept()
                    threading.Thread(target=front, args=(conn, listeners_good, fronts[s]),
                                     daemon=True).start()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
