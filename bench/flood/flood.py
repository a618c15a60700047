#!/usr/bin/env python3
"""Server memory and latency while one client floods it with connections.

Starts the server (in memory, no data files) and, after a baseline, floods it from one
process: `--slow` connections that each send a `--head-bytes` request head in `--chunk`-byte
pieces every `--interval` seconds, never finishing it, and `--idle` connections that make
one keep-alive request and then sit. A connection the server closes is opened again at
once. Meanwhile a well-behaved client in another process opens a new connection every
`--probe-every` seconds and makes one request. Prints the server's resident memory
(before, highest during, after; what is left by kind of mapping), the probe latencies and
how many went unanswered, each probe slower than 100 ms split into connect / first byte /
rest, the CPU used and the time spent waiting for a CPU (server threads, probe), and every
line the server wrote to its error output.

The flooding client runs at `--flood-nice` (10): it stands for clients on other machines,
whose CPU is not the server's. At the same priority on a two-core machine it keeps the
server's threads off the CPU and the probe's connections queue behind its reopened ones.

  python3 bench/flood/flood.py [--binary build/tarvelo] [--slow 5000] [--idle 5000] ...
"""
import argparse
import errno
import multiprocessing
import os
import re
import resource
import selectors
import socket
import subprocess
import tempfile
import threading
import time

REQUEST = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"
FILL = b"X-Fill: " + b"f" * 90 + b"\r\n"
SLOW_PROBE = 0.1  # a probe slower than this is listed with its parts


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def memory_parts(pid):
    """Resident KB by kind of mapping (heap, anonymous, files) and the thread count."""
    parts = {"heap": 0, "anonymous": 0, "files": 0}
    kind = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            fields = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                name = fields[5] if len(fields) > 5 else ""
                kind = "heap" if name == "[heap]" else "anonymous" if not name.startswith("/") else "files"
            elif fields[0] == "Rss:":
                parts[kind] += int(fields[1])
    with open(f"/proc/{pid}/status") as f:
        threads = next(int(line.split()[1]) for line in f if line.startswith("Threads:"))
    return parts, threads


def waited_for_cpu(pid):
    """Seconds the process's threads have spent ready to run but waiting for a CPU."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[1])
        except OSError:
            pass  # the thread ended
    return total / 1e9


def server_cpu(pid):
    """Seconds of CPU (user + system) the process has used."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start(binary):
    home = tempfile.mkdtemp(prefix="tarvelo-bench-")
    env = {"HOME": home, "XDG_CONFIG_HOME": home, "PATH": "/usr/bin:/bin"}
    proc = subprocess.Popen([binary, "--no-open", "--listen=127.0.0.1:0"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env, text=True)
    line = proc.stdout.readline()
    port = int(re.search(r":(\d+)\s*$", line).group(1))
    errors = []
    threading.Thread(target=lambda: errors.extend(proc.stderr), daemon=True).start()
    return proc, port, errors


def probe(port, every, stop, results):
    """The well-behaved client: one request on a new connection every `every` seconds."""
    latencies, unanswered, slow = [], 0, []
    next_at = time.monotonic()
    while not stop.is_set():
        t0 = time.monotonic()
        connected = first = None
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                connected = time.monotonic()
                s.sendall(REQUEST + b"Connection: close\r\n\r\n")
                data = b""
                while True:
                    got = s.recv(65536)
                    if not got:
                        break
                    if first is None:
                        first = time.monotonic()
                    data += got
            if data.startswith(b"HTTP/1.1 200"):
                latencies.append(time.monotonic() - t0)
                if latencies[-1] > SLOW_PROBE:
                    slow.append((t0, connected - t0, first - connected, time.monotonic() - first))
            else:
                unanswered += 1
        except OSError:
            unanswered += 1
        next_at += every
        time.sleep(max(0.0, next_at - time.monotonic()))
    results.put((latencies, unanswered, slow, waited_for_cpu(os.getpid())))


class Flood:
    def __init__(self, args, port):
        self.args = args
        self.port = port
        self.sel = selectors.DefaultSelector()
        self.slow = {}  # socket -> head bytes sent
        self.opened = {"slow": 0, "idle": 0}
        self.dropped = {"slow": 0, "idle": 0}
        self.sent = 0
        self.piece = FILL * max(1, args.chunk // len(FILL))

    def open(self, kind):
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        except OSError:
            return False
        s.setblocking(False)
        try:
            if kind == "idle":
                s.send(REQUEST + b"\r\n")
            else:
                self.sent += s.send(REQUEST)
                self.slow[s] = len(REQUEST)
        except OSError:
            pass
        self.sel.register(s, selectors.EVENT_READ, kind)
        self.opened[kind] += 1
        return True

    def close(self, s, kind):
        self.sel.unregister(s)
        self.slow.pop(s, None)
        s.close()

    def poll(self, timeout):
        reopen = []
        for key, _ in self.sel.select(timeout):
            s, kind = key.fileobj, key.data
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                self.close(s, kind)
                self.dropped[kind] += 1
                reopen.append(kind)
        for kind in reopen:
            self.open(kind)

    def feed(self):
        """One piece to every slow connection whose head is not yet sent."""
        for s, done in list(self.slow.items()):
            if done >= self.args.head_bytes:
                continue
            try:
                n = s.send(self.piece)
            except (BlockingIOError, InterruptedError):
                n = 0
            except OSError:
                continue  # closed: the poll sees it
            self.slow[s] = done + n
            self.sent += n

    def run(self, seconds):
        for i in range(max(self.args.slow, self.args.idle)):
            if i < self.args.slow:
                self.open("slow")
            if i < self.args.idle:
                self.open("idle")
            if i % 100 == 99:
                self.poll(0)
        self.opened_at = time.monotonic()
        end = time.monotonic() + seconds
        next_feed = time.monotonic()
        while time.monotonic() < end:
            now = time.monotonic()
            if now >= next_feed:
                self.feed()
                next_feed = max(next_feed + self.args.interval, now)
            self.poll(max(0.0, min(next_feed, end) - time.monotonic()))

    def shut(self):
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()
        self.sel.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default=os.path.join(os.path.dirname(__file__), "../../build/tarvelo"))
    ap.add_argument("--slow", type=int, default=5000, help="connections sending heads slowly")
    ap.add_argument("--idle", type=int, default=5000, help="keep-alive connections sitting idle")
    ap.add_argument("--head-bytes", type=int, default=1 << 20, help="size of each slow head")
    ap.add_argument("--chunk", type=int, default=4000, help="bytes per piece of a slow head")
    ap.add_argument("--interval", type=float, default=0.25, help="seconds between pieces")
    ap.add_argument("--probe-every", type=float, default=0.1, help="seconds between probe connections")
    ap.add_argument("--duration", type=float, default=60, help="seconds of flood")
    ap.add_argument("--settle", type=float, default=10, help="seconds after the flood before the last sample")
    ap.add_argument("--flood-nice", type=int, default=10, help="niceness of the flooding client")
    args = ap.parse_args()

    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    proc, port, errors = start(args.binary)
    try:
        time.sleep(1.0)
        before = rss_kb(proc.pid)
        cpu_before = server_cpu(proc.pid)
        waited_before = waited_for_cpu(proc.pid)
        peak = [before]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                peak[0] = max(peak[0], rss_kb(proc.pid))
                time.sleep(0.1)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        stop = multiprocessing.Event()
        results = multiprocessing.Queue()
        prober = multiprocessing.Process(target=probe, args=(port, args.probe_every, stop, results))
        prober.start()
        # The flood stands for clients on other machines: on a small machine it must not take
        # the CPU the server and the probe need, so it runs at a lower priority (it still gets
        # all the CPU nobody else wants; its send rate and reopen counts show what it did).
        os.nice(args.flood_nice)
        flood = Flood(args, port)
        t0 = time.monotonic()
        flood.run(args.duration)
        elapsed = time.monotonic() - t0
        during = rss_kb(proc.pid)
        stop.set()
        latencies, unanswered, slow, probe_waited = results.get()
        server_waited = waited_for_cpu(proc.pid) - waited_before
        prober.join()
        flood.shut()
        time.sleep(args.settle)
        sampling.set()
        sampler.join()
        after = rss_kb(proc.pid)
        parts, threads = memory_parts(proc.pid)
        alive = proc.poll() is None
        lat = sorted(latencies)

        def pct(p):
            return lat[min(len(lat) - 1, int(p * len(lat)))] * 1000 if lat else float("nan")

        print(f"flood {args.slow} slow heads ({args.chunk} B every {args.interval} s; "
              f"{flood.sent / elapsed / 1e6:.1f} MB/s sent) + {args.idle} idle for {elapsed:.0f} s: "
              f"closed by the server and reopened: {flood.dropped['slow']} slow, {flood.dropped['idle']} idle")
        print(f"flood RSS {before // 1024} MB before, peak {peak[0] // 1024} MB, {during // 1024} MB at the end, "
              f"{after // 1024} MB {args.settle:.0f} s after; probes {len(lat)} answered, {unanswered} "
              f"unanswered, p50 {pct(0.5):.1f} ms, p99 {pct(0.99):.1f} ms, max {pct(1.0):.1f} ms; "
              f"server {'running' if alive else 'DIED'}")
        print(f"resident after: heap {parts['heap'] // 1024} MB, other anonymous {parts['anonymous'] // 1024} MB, "
              f"files {parts['files'] // 1024} MB; {threads} threads")
        used = resource.getrusage(resource.RUSAGE_SELF)
        print(f"CPU: flood client {used.ru_utime:.0f} s user + {used.ru_stime:.0f} s system, server "
              f"{server_cpu(proc.pid) - cpu_before:.0f} s, over {elapsed:.0f} s; all connections open "
              f"{flood.opened_at - t0:.1f} s after the start; waiting for a CPU: server threads "
              f"{server_waited:.1f} s, probe {probe_waited:.1f} s; load average {os.getloadavg()[0]:.1f}")
        for at, connect, first, rest in slow:
            print(f"slow probe at {at - t0:5.1f} s: connect {connect * 1000:.1f} ms, first byte "
                  f"{first * 1000:.1f} ms, rest {rest * 1000:.1f} ms")
        for line in errors:
            print("server error output:", line.rstrip())
    finally:
        proc.kill()
        proc.wait()


if __name__ == "__main__":
    main()
