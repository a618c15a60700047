#!/usr/bin/env python3
"""Server memory and latency while one client floods it with connections.

Starts the server (in memory, no data files) and, after a baseline, floods it from one
process: `--slow` connections that each send a `--head-bytes` request head in `--chunk`-byte
pieces every `--interval` seconds, never finishing it, and `--idle` connections that make
one keep-alive request and then sit. A connection the server closes is opened again at
once. Meanwhile a well-behaved client in another process opens a new connection every
`--probe-every` seconds and makes one request. Prints the server's resident memory
(before, highest during, after), the probe latencies and how many went unanswered, and
every line the server wrote to its error output.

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


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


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
    latencies, unanswered = [], 0
    next_at = time.monotonic()
    while not stop.is_set():
        t0 = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                s.sendall(REQUEST + b"Connection: close\r\n\r\n")
                data = b""
                while True:
                    got = s.recv(65536)
                    if not got:
                        break
                    data += got
            if data.startswith(b"HTTP/1.1 200"):
                latencies.append(time.monotonic() - t0)
            else:
                unanswered += 1
        except OSError:
            unanswered += 1
        next_at += every
        time.sleep(max(0.0, next_at - time.monotonic()))
    results.put((latencies, unanswered))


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
    args = ap.parse_args()

    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    proc, port, errors = start(args.binary)
    try:
        time.sleep(1.0)
        before = rss_kb(proc.pid)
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
        flood = Flood(args, port)
        t0 = time.monotonic()
        flood.run(args.duration)
        elapsed = time.monotonic() - t0
        during = rss_kb(proc.pid)
        stop.set()
        latencies, unanswered = results.get()
        prober.join()
        flood.shut()
        time.sleep(args.settle)
        sampling.set()
        sampler.join()
        after = rss_kb(proc.pid)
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
        for line in errors:
            print("server error output:", line.rstrip())
    finally:
        proc.kill()
        proc.wait()


if __name__ == "__main__":
    main()
