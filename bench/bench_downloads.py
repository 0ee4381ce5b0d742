#!/usr/bin/env python3
"""The download engine against bare clients: one table, each row a ratio of
samples taken in the same run (see docs/performance.md).

    bench_downloads.py --build build/win32 --prefix build/win32/wineprefix \\
                       [--out build/bench] [--smoke]

It starts a loopback HTTP server (download_server.py, 127.0.0.1, http:// and
https:// with a certificate made here by openssl) and the service
(zx_service.exe under Wine, trusting that certificate), then takes samples
in interleaved rounds: the service through the library (download_clients.exe
service), a bare WinHTTP client and a bare Winsock client under Wine
(download_clients.exe winhttp|winsock, the latter also keeping one
connection), and native curl and wget. Every file each of them writes is
checked (size and SHA-256) and removed. --smoke runs every
row once at tiny sizes, so that the benchmark keeps working; --out writes
downloads.csv and downloads.txt there. Exit status 1 when a sample failed.
"""
import argparse
import hashlib
import os
import random
import shutil
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
WINE_RUN = os.path.join(ROOT, "cmake", "wine-run")
KIB, MIB = 1024, 1024 * 1024


class Failed(Exception):
    pass


def wine_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def median(values):
    return statistics.median(values) if values else 0.0


# --- the loopback server --------------------------------------------------------------

class Server:
    def __init__(self, data_path, lifetime, cert, key):
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "download_server.py"), data_path,
             "--lifetime", str(lifetime), "--tls", cert, key],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().split()
        secure = self.process.stdout.readline().split()
        if len(line) != 2 or line[0] != "port" or len(secure) != 2 or secure[0] != "tls":
            raise Failed("the loopback server did not start")
        self.port = int(line[1])
        self.base = "http://127.0.0.1:%d" % self.port
        self.tls_base = "https://127.0.0.1:%d" % int(secure[1])

    def get(self, path):
        with urllib.request.urlopen(self.base + path, timeout=10) as answer:
            return answer.read().decode()

    def paced(self):
        return int(self.get("/status").split()[1])

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def make_certificate(work):
    """A self-signed certificate for 127.0.0.1 (its own root): (cert, key) paths."""
    cert, key = os.path.join(work, "bench-cert.pem"), os.path.join(work, "bench-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=zx bench", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-addext", "extendedKeyUsage=serverAuth"],
                   check=True, timeout=60, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


# --- Wine processes ------------------------------------------------------------------

def unix_pid_of(*needles):
    """The Linux process id of the Wine process whose command line holds every needle."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                cmdline = f.read().replace(b"\0", b" ").decode("utf-8", "replace")
        except OSError:
            continue
        if cmdline.startswith(("timeout", "bash", "/bin/sh")) or "wine-run" in cmdline:
            continue
        if all(n in cmdline for n in needles):
            return int(entry)
    return None


def resident(pid):
    """(VmRSS in bytes, threads) of a Linux process."""
    rss = threads = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) * KIB
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads


class Service:
    """zx_service.exe on a pipe of its own, its files in `downloads`."""

    def __init__(self, args, downloads, options, exe=None):
        self.args = args
        self.exe = exe or os.path.join(args.build, "zx_service.exe")
        self.pipe_id = "%08X" % random.randrange(0x10000000, 0xFFFFFFFF)
        self.suffix = "zxbench"
        self.downloads = downloads
        log = os.path.join(args.work, "service-%s.log" % self.pipe_id)
        os.makedirs(os.path.join(args.work, "content"), exist_ok=True)
        self.process = subprocess.Popen(
            [WINE_RUN, args.prefix, self.exe,
             "--pipe-id", self.pipe_id, "--suffix", self.suffix,
             "--downloads", wine_path(downloads), "--content", wine_path(os.path.join(args.work, "content")),
             "--ca-file", wine_path(args.cert), "--quiet", "--log", wine_path(log)] + options,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True)
        first = read_line(self.process.stdout, 60)
        if not first.startswith("listening on"):
            raise Failed("the service did not start: %r" % first)
        # Its output is not read again: drain it so that it never blocks.
        threading.Thread(target=self.process.stdout.read, daemon=True).start()
        self.unix_pid = None
        for _ in range(100):
            self.unix_pid = unix_pid_of(os.path.basename(self.exe), "--pipe-id " + self.pipe_id)
            if self.unix_pid:
                break
            time.sleep(0.05)
        if not self.unix_pid:
            self.stop()
            raise Failed("the service's Linux process was not found")

    def stop(self):
        subprocess.run([WINE_RUN, self.args.prefix, self.exe, "stop", "--pipe-id", self.pipe_id, "--suffix", self.suffix],
                       stdout=subprocess.DEVNULL, timeout=60)
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def read_line(stream, seconds):
    """A line of `stream`, or "" when none came within `seconds`."""
    got = []
    reader = threading.Thread(target=lambda: got.append(stream.readline()), daemon=True)
    reader.start()
    reader.join(seconds)
    return got[0].strip() if got else ""


# --- samples ---------------------------------------------------------------------------


def sha256_of(path, size):
    """SHA-256 of the first `size` bytes of the file at `path`."""
    h = hashlib.sha256()
    with open(path, "rb") as f:
        left = size
        while left:
            piece = f.read(min(left, 8 * MIB))
            if not piece:
                break
            h.update(piece)
            left -= len(piece)
    return h.hexdigest()


class Bench:
    def __init__(self, args):
        self.args = args
        self.smoke = args.smoke
        self.work = args.work
        self.dirs = {k: os.path.join(self.work, k) for k in ("service", "other", "bare", "curl", "wget")}
        self.services = {}  # "service", and "other" with --compare
        for d in self.dirs.values():
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
        self.rows = []
        self.failed = False
        self.digests = {}
        self.figures = {}  # (client, kind): the figures of each sample beside its time

    # The data file: 1 MiB of seeded random bytes, repeated.
    def make_data(self, size):
        path = os.path.join(self.work, "data.bin")
        if not os.path.exists(path) or os.path.getsize(path) != size:
            block = random.Random(7).randbytes(MIB)
            with open(path, "wb") as f:
                for at in range(0, size, MIB):
                    f.write(block[:min(MIB, size - at)])
        self.data = path
        return path

    def digest(self, size):
        if size not in self.digests:
            self.digests[size] = sha256_of(self.data, size)
        return self.digests[size]

    def check_and_clear(self, where, names, size):
        """Every file of `names` in folder `where` has the first `size` bytes of the data
        (warm.bin the first 1 KiB); then the folder is emptied."""
        folder = self.dirs[where]
        present = sorted(os.listdir(folder))
        try:
            missing = sorted(set(names) - set(present))
            if missing:
                raise Failed("%s: %d of %d files missing (%s...)" % (where, len(missing), len(names), missing[0]))
            for name in names:
                self.check_file(where, folder, name, KIB if name == "warm.bin" else size)
        finally:
            for name in present:
                os.remove(os.path.join(folder, name))

    def check_file(self, where, folder, name, size):
        path = os.path.join(folder, name)
        if os.path.getsize(path) != size:
            raise Failed("%s: %s has %d bytes, not %d" % (where, name, os.path.getsize(path), size))
        if sha256_of(path, size) != self.digest(size):
            raise Failed("%s: %s differs from the source" % (where, name))

    @property
    def service(self):
        return self.services["service"]

    def clients(self, client, prefix, count, extra):
        """The command line of download_clients.exe; `client` is a bare client's name, or
        one of self.services."""
        warm = (self.server.tls_base if client == "schannel" else self.server.base) + "/data/1024/warm.bin"
        command = [WINE_RUN, self.args.prefix, os.path.join(self.args.build, "download_clients.exe"),
                   "service" if client in self.services else client, "--urls", prefix, str(count),
                   "--warm", warm]
        if client == "schannel":
            command += ["--ca-file", wine_path(self.args.cert)]
        if client in self.services:
            service = self.services[client]
            command += ["--pipe-id", service.pipe_id, "--suffix", service.suffix]
        else:
            command += ["--dir", wine_path(self.dirs["bare"])]
        return command + extra

    def wine_sample(self, client, kind, size, count, extra=(), tls=False):
        """Seconds for `count` downloads of `size` bytes by a Windows client (over https:// with `tls`)."""
        prefix = "%s/data/%d/f" % (self.server.tls_base if tls else self.server.base, size)
        done = subprocess.run(self.clients(client, prefix, count, list(extra)), capture_output=True,
                              text=True, timeout=900)
        words = done.stdout.split()
        if done.returncode != 0 or len(words) < 4 or words[0] != "seconds" or int(words[3]) != count:
            raise Failed("%s %s: exit %d, %r %s" % (client, kind, done.returncode, done.stdout.strip(),
                                                    done.stderr.strip()[-300:]))
        names = ["f%d.bin" % i for i in range(count)] + ["warm.bin"]
        self.check_and_clear(client if client in self.services else "bare", names, size)
        # The figures beside the time: "reads R", "starting S exchange E".
        figures = dict(zip(words[4::2], (float(w) for w in words[5::2])))
        self.figures.setdefault((client, kind), []).append(figures)
        return float(words[1])

    def curl_sample(self, size, count, parallel, tls=False):
        """Seconds for `count` downloads by one native curl process (its start included)."""
        command = ["curl", "-s", "-S", "--fail"]
        if tls:
            command += ["--cacert", self.args.cert]
        if parallel:
            command += ["--parallel", "--parallel-max", str(min(count, 300))]
        names = ["f%d.bin" % i for i in range(count)]
        base = self.server.tls_base if tls else self.server.base
        for name in names:
            command += ["-o", os.path.join(self.dirs["curl"], name), "%s/data/%d/%s" % (base, size, name)]
        start = time.perf_counter()
        done = subprocess.run(command, capture_output=True, text=True, timeout=600)
        seconds = time.perf_counter() - start
        if done.returncode != 0:
            raise Failed("curl: exit %d %s" % (done.returncode, done.stderr.strip()[-300:]))
        self.check_and_clear("curl", names, size)
        return seconds

    def wget_sample(self, size, count):
        """Seconds for `count` downloads by one native wget process, its URLs in a file (-i)."""
        names = ["f%d.bin" % i for i in range(count)]
        listing = os.path.join(self.work, "wget-urls.txt")
        with open(listing, "w") as f:
            f.write("".join("%s/data/%d/%s\n" % (self.server.base, size, n) for n in names))
        start = time.perf_counter()
        done = subprocess.run(["wget", "-q", "-i", listing, "-P", self.dirs["wget"]], capture_output=True,
                              text=True, timeout=600)
        seconds = time.perf_counter() - start
        if done.returncode != 0:
            raise Failed("wget: exit %d %s" % (done.returncode, done.stderr.strip()[-300:]))
        self.check_and_clear("wget", names, size)
        return seconds

    def server_alone(self, size):
        """Seconds for curl to take `size` bytes from the server into /dev/null."""
        done = subprocess.run(["curl", "-s", "-S", "--fail", "-o", "/dev/null", "-w", "%{time_total}",
                               "%s/data/%d/null.bin" % (self.server.base, size)],
                              capture_output=True, text=True, timeout=600)
        if done.returncode != 0:
            raise Failed("curl: exit %d" % done.returncode)
        return float(done.stdout)

    def interleave(self, rounds, variants):
        """Samples of every variant in turns, forward then backward order."""
        names = [n for n in variants if n != "other" or "other" in self.services]
        samples = {n: [] for n in names}
        for r in range(rounds):
            for n in (names if r % 2 == 0 else reversed(names)):
                samples[n].append(variants[n]())
            if self.args.samples:
                print("    round %d: %s" % (r + 1, ", ".join("%s %.4f s" % (n, samples[n][-1]) for n in names)),
                      flush=True)
        return samples

    def add(self, row, what, value, baseline, ratio, goal, verdict):
        self.rows.append((row, what, value, baseline, ratio, goal, verdict))
        print("  %-4s %-40s %s | %s | %s | %s | %s" % (row, what, value, baseline,
                                                      "-" if ratio is None else "%.2fx" % ratio, goal, verdict),
              flush=True)


def ratio_of(samples, a, b):
    """Median over rounds of b's time over a's: a's speed as a multiple of b's."""
    return median([tb / ta for ta, tb in zip(samples[a], samples[b])])


def other_text(s, shown):
    """What the service of --compare did in the same rounds, when it ran."""
    if "other" not in s:
        return ""
    return "; --compare service %s (this one %.2fx that)" % (shown(median(s["other"])), ratio_of(s, "service", "other"))


def rate(size, seconds):
    return "%.0f MB/s" % (size / seconds / 1e6) if seconds > 0 else "-"


def verdict(met):
    return "met" if met else "MISSED"


# --- the rows ---------------------------------------------------------------------------

def row_large(b, size, rounds, has_curl):
    variants = {
        "service": lambda: b.wine_sample("service", "large", size, 1),
        "other": lambda: b.wine_sample("other", "large", size, 1),
        "https": lambda: b.wine_sample("service", "large-tls", size, 1, tls=True),
        "winsock": lambda: b.wine_sample("winsock", "large", size, 1),
        "schannel": lambda: b.wine_sample("schannel", "large-tls", size, 1, tls=True),
    }
    if has_curl:
        variants["curl"] = lambda: b.curl_sample(size, 1, False)
        variants["curl-tls"] = lambda: b.curl_sample(size, 1, False, tls=True)
        variants["server"] = lambda: b.server_alone(size)
    s = b.interleave(rounds, variants)
    base = "bare Winsock %s (%.2fx)" % (rate(size, median(s["winsock"])), ratio_of(s, "service", "winsock"))
    r = None
    if has_curl:
        r = ratio_of(s, "service", "curl")
        base = "native curl %s; %s; the server alone %s" % (rate(size, median(s["curl"])), base,
                                                            rate(size, median(s["server"])))
    base += other_text(s, lambda t: rate(size, t))
    b.add("D1", "one %d MiB file over http://" % (size // MIB), rate(size, median(s["service"])), base, r,
          ">= 0.9x native curl", "-" if r is None else verdict(r >= 0.9))
    r = ratio_of(s, "https", "service")
    f = b.figures[("schannel", "large-tls")]
    receive = median([x["receive"] / t for x, t in zip(f, s["schannel"])])
    base = ("the service over http:// %s; bare Schannel client %s (%.2fx; of its time %.0f %% waiting for and "
            "receiving the ciphertext, the rest decrypting and writing: %d reads)" % (
                rate(size, median(s["service"])), rate(size, median(s["schannel"])),
                ratio_of(s, "https", "schannel"), receive * 100, median([x["reads"] for x in f])))
    if has_curl:
        base += "; native curl over https:// %s (%.2fx)" % (rate(size, median(s["curl-tls"])),
                                                           ratio_of(s, "https", "curl-tls"))
    b.add("D1s", "one %d MiB file over https://" % (size // MIB), rate(size, median(s["https"])), base, r,
          ">= 0.8x the service over http://", verdict(r >= 0.8))


def row_many(b, size, count, rounds, has_curl):
    variants = {
        "service": lambda: b.wine_sample("service", "many", size, count, ["--at-once"]),
        "other": lambda: b.wine_sample("other", "many", size, count, ["--at-once"]),
        "winhttp": lambda: b.wine_sample("winhttp", "many", size, count, ["--at-once"]),
        "winsock": lambda: b.wine_sample("winsock", "many", size, count, ["--at-once"]),
    }
    if has_curl:
        variants["curl"] = lambda: b.curl_sample(size, count, True)
    s = b.interleave(rounds, variants)
    r = ratio_of(s, "service", "winhttp")
    base = "bare WinHTTP, a thread each %.3f s; bare Winsock %.3f s (%.2fx)" % (
        median(s["winhttp"]), median(s["winsock"]), ratio_of(s, "service", "winsock"))
    if has_curl:
        base += "; native curl --parallel %.3f s (%.2fx)" % (median(s["curl"]), ratio_of(s, "service", "curl"))
    base += other_text(s, lambda t: "%.3f s" % t)
    b.add("D2", "%d files of %d MiB at once" % (count, size // MIB) if size >= MIB else
          "%d files of %d KiB at once" % (count, size // KIB),
          "%.3f s" % median(s["service"]), base, r, ">= 0.9x bare WinHTTP", verdict(r >= 0.9))


def row_fixed(b, size, count, rounds, has_curl):
    variants = {
        "service": lambda: b.wine_sample("service", "fixed", size, count),
        "other": lambda: b.wine_sample("other", "fixed", size, count),
        "keep": lambda: b.wine_sample("winsock", "fixed-keep", size, count, ["--keep"]),
        "winsock": lambda: b.wine_sample("winsock", "fixed", size, count),
        "winhttp": lambda: b.wine_sample("winhttp", "fixed", size, count),
    }
    has_wget = shutil.which("wget") is not None
    if has_curl:
        variants["curl"] = lambda: b.curl_sample(size, count, False)
    if has_wget:
        variants["wget"] = lambda: b.wget_sample(size, count)
    s = b.interleave(rounds, variants)
    each = {k: [t / count * 1e3 for t in v] for k, v in s.items()}
    extra = median([a - w for a, w in zip(each["service"], each["keep"])])
    base = ("bare Winsock keeping one connection %.2f ms; bare Winsock, a connection each %.2f ms; bare WinHTTP "
            "%.2f ms" % (median(each["keep"]), median(each["winsock"]), median(each["winhttp"])))
    if has_curl:
        base += "; native curl, one process %.2f ms" % median(each["curl"])
    base += other_text(s, lambda t: "%.2f ms" % (t / count * 1e3))
    f = b.figures[("service", "fixed")]
    base += "; of the service's: in Tx_OleURLStartDownload %.2f ms, one exchange (Tx_OleURLConnect) %.2f ms" % (
        median([x["starting"] / count * 1e3 for x in f]), median([x["exchange"] * 1e3 for x in f]))
    slower = median([a / k for a, k in zip(s["service"], s["keep"])])
    b.add("D3", "%d files of %d KiB one after another" % (count, size // KIB),
          "%.2f ms each (%+.2f ms)" % (median(each["service"]), extra), base, 1 / slower if slower else None,
          "<= 1.2x the time of bare Winsock keeping one connection", verdict(slower <= 1.2))
    if has_wget:
        slower = median([a / w for a, w in zip(s["service"], s["wget"])])
        b.add("D3w", "%d files of %d KiB one after another" % (count, size // KIB),
              "%.2f ms each" % median(each["service"]),
              "native wget -i, one process %.2f ms each" % median(each["wget"]), 1 / slower if slower else None,
              "<= 3x the time of native wget -i", verdict(slower <= 3.0))


def row_queued(b, size, count, rounds, has_curl):
    variants = {
        "service": lambda: b.wine_sample("service", "queued", size, count, ["--at-once"]),
        "threads": lambda: b.wine_sample("service", "queued-8", size, count, ["--at-once", "--threads", "8"]),
        "other": lambda: b.wine_sample("other", "queued", size, count, ["--at-once"]),
        "winsock": lambda: b.wine_sample("winsock", "queued", size, count, ["--at-once"]),
    }
    if has_curl:
        variants["curl"] = lambda: b.curl_sample(size, count, True)
    s = b.interleave(rounds, variants)
    f = b.figures[("service", "queued")]
    base = "bare Winsock, a thread each %.3f s" % median(s["winsock"])
    r = None
    if has_curl:
        r = ratio_of(s, "service", "curl")
        base = "native curl --parallel %.3f s; %s" % (median(s["curl"]), base)
    base += other_text(s, lambda t: "%.3f s" % t)
    base += ("; of the service's: the %d starts (Tx_OleURLStartDownload, a pipe exchange each) %.3f s, one "
             "exchange (Tx_OleURLConnect) %.2f ms; a host starting them from 8 threads %.3f s (%.2fx curl)" % (
                 count, median([x["starting"] for x in f]), median([x["exchange"] * 1e3 for x in f]),
                 median(s["threads"]), ratio_of(s, "threads", "curl") if has_curl else 0))
    b.add("D5", "%d files of %d KiB queued at once" % (count, size // KIB), "%.3f s" % median(s["service"]),
          base, r, ">= 0.5x native curl --parallel", "-" if r is None else verdict(r >= 0.5))


def hold(b, client, count, expect_running, token):
    """Starts `count` paced downloads and holds them; (started, rss, threads, process rss of
    the client or None) while they run."""
    prefix = "%s/paced/%d/%s-" % (b.server.base, 256 * MIB, token)
    extra = ["--hold", "--read", str(64 * KIB)]
    process = subprocess.Popen(b.clients(client, prefix, count, extra), stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    try:
        line = read_line(process.stdout, 300)
        if not line.startswith("started"):
            raise Failed("%s hold: %r" % (client, line))
        started = int(line.split()[1])
        deadline = time.time() + 60
        while b.server.paced() < min(expect_running, started) and time.time() < deadline:
            time.sleep(0.2)
        running = b.server.paced()
        time.sleep(1.0)
        pid = b.service.unix_pid if client == "service" else unix_pid_of("download_clients.exe", token)
        if not pid:
            raise Failed("%s hold: its Linux process was not found" % client)
        rss, threads = resident(pid)
        if client != "service":
            b.server.get("/release")
        process.stdin.write("end\n")
        process.stdin.flush()
        ended = read_line(process.stdout, 120)
        if not ended.startswith("ended"):
            raise Failed("%s hold did not end: %r" % (client, ended))
        process.wait(60)
        return started, running, rss, threads
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        b.server.get("/release")
        for d in ("service", "bare"):
            for name in os.listdir(b.dirs[d]):
                # The service removes its cancelled downloads' partial files meanwhile.
                try:
                    os.remove(os.path.join(b.dirs[d], name))
                except FileNotFoundError:
                    pass


def row_memory(b, running, queued):
    # A service of its own, so that what the other rows left does not count.
    b.services["service"] = Service(b.args, b.dirs["service"],
                                    ["--max-downloads", str(running), "--max-queued", str(queued)])
    try:
        time.sleep(1.0)
        idle_rss, idle_threads = resident(b.service.unix_pid)
        started, run, rss, threads = hold(b, "service", running, running, "svc64")
        bare_started, bare_run, bare_rss, bare_threads = hold(b, "winhttp", running, running, "bare64")
        ok = started == running and run == running and bare_run == running
        if not ok:
            raise Failed("memory: %d of %d started, %d running; bare %d running" % (started, running, run, bare_run))
        b.add("D4a", "service memory, %d downloads running" % running,
              "%.1f MiB resident, %d threads" % (rss / MIB, threads),
              "bare WinHTTP, a thread each: %.1f MiB, %d threads; the service idle %.1f MiB, %d threads; "
              "%.0f KiB per running download" % (bare_rss / MIB, bare_threads, idle_rss / MIB, idle_threads,
                                                  (rss - idle_rss) / KIB / running),
              rss / bare_rss, "report", "-")
        total = running + queued
        q_started, q_run, q_rss, q_threads = hold(b, "service", total, running, "svcq")
        if q_started < total or q_run > running:
            b.add("D4b", "service memory, %d queued" % queued,
                  "not measurable: no queue (the service took %d of %d downloads, %d ran at once)"
                  % (q_started, total, q_run),
                  "-", None, "<= 1 KiB per queued download, no thread", "-")
        else:
            per = (q_rss - rss) / queued
            b.add("D4b", "service memory, %d running and %d queued" % (running, queued),
                  "%.1f MiB resident, %d threads; %.0f bytes per queued download (with its host's wait)"
                  % (q_rss / MIB, q_threads, per),
                  "%d running: %.1f MiB, %d threads" % (running, rss / MIB, threads), q_rss / rss,
                  "<= 1 KiB per queued download, no thread", verdict(per <= 1024 and q_threads <= threads + 2))
    finally:
        b.service.stop()


def write_table(b, out):
    header = ("row", "measure", "value", "baseline (same run)", "ratio", "goal", "verdict")
    lines = ["| " + " | ".join(header) + " |", "| --- | --- | --- | --- | ---: | --- | --- |"]
    for r in b.rows:
        cells = list(r)
        cells[4] = "-" if r[4] is None else "%.2fx" % r[4]
        lines.append("| " + " | ".join(cells) + " |")
    text = "\n".join(lines)
    print("\n" + text)
    if out:
        with open(os.path.join(out, "downloads.txt"), "w") as f:
            f.write(text + "\n")
        with open(os.path.join(out, "downloads.csv"), "w") as f:
            f.write("row,measure,value,baseline,ratio,goal,verdict\n")
            for r in b.rows:
                f.write('"%s","%s","%s","%s",%s,"%s",%s\n' % (r[0], r[1], r[2], r[3],
                                                             "" if r[4] is None else "%.3f" % r[4], r[5], r[6]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", required=True)
    parser.add_argument("--prefix", required=True)
    parser.add_argument("--out", default="")
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--rows", default="D1,D2,D3,D4,D5", help="the rows to run (default all; D1 gives D1s too, D3 "
                                                                "D3w)")
    parser.add_argument("--rounds", type=int, default=0, help="rounds per row instead of the default")
    parser.add_argument("--samples", action="store_true", help="print every round's samples")
    parser.add_argument("--compare", default="", metavar="EXE",
                        help="another zx_service.exe (a build of another commit, say) beside this "
                             "build's in rows D1 to D3 and D5, in the same rounds")
    args = parser.parse_args()
    only = set(args.rows.split(","))
    args.build = os.path.abspath(args.build)
    args.prefix = os.path.abspath(args.prefix)
    args.work = os.path.join(os.path.abspath(args.out or args.build), "downloads-smoke" if args.smoke else "downloads")
    os.makedirs(args.work, exist_ok=True)
    if args.smoke:
        large, many, fixed, rounds, fixed_rounds = MIB, (4, 64 * KIB), (5, KIB), 1, 1
        running, queued, at_once = 4, 20, 10
    else:
        large, many, fixed, rounds, fixed_rounds = 256 * MIB, (64, 4 * MIB), (50, KIB), 7, 9
        running, queued, at_once = 64, 10000, 1000
    if args.rounds > 0:
        rounds = fixed_rounds = args.rounds
    has_curl = shutil.which("curl") is not None
    args.cert, key = make_certificate(args.work)
    b = Bench(args)
    b.make_data(large)
    b.server = Server(b.data, 3600, args.cert, key)
    print("The download engine against bare clients%s: medians of %d interleaved rounds (%d for the "
          "fixed cost)%s" % (" (smoke run, tiny sizes)" if args.smoke else "", rounds, fixed_rounds,
                             "" if has_curl else "; curl not installed, its figures left out"), flush=True)
    try:
        if only & {"D1", "D2", "D3", "D5"}:
            options = ["--max-downloads", str(many[0])]
            b.services["service"] = Service(args, b.dirs["service"], options)
            if args.compare:
                b.services["other"] = Service(args, b.dirs["other"], options, os.path.abspath(args.compare))
            try:
                if "D1" in only:
                    row_large(b, large, rounds, has_curl)
                if "D2" in only:
                    row_many(b, many[1], many[0], rounds, has_curl)
                if "D3" in only:
                    row_fixed(b, fixed[1], fixed[0], fixed_rounds, has_curl)
                if "D5" in only:
                    row_queued(b, fixed[1], at_once, rounds, has_curl)
            finally:
                for service in b.services.values():
                    service.stop()
                b.services.clear()
        if "D4" in only:
            row_memory(b, running, queued)
    except (Failed, subprocess.TimeoutExpired) as e:
        print("bench_downloads: %s" % e, file=sys.stderr)
        b.failed = True
    finally:
        b.server.stop()
    write_table(b, args.out)
    return 1 if b.failed else 0


if __name__ == "__main__":
    sys.exit(main())
