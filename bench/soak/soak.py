#!/usr/bin/env python3
"""Soak test: a long poll load with writes against a real server, watching its memory.

Starts the tarvelo binary headless with a fresh data folder and fills it like
bench/poll/load.py (100 rooms of 30 tabs: 3,000 tabs). Then, for the warm-up and the soak
time, wrk drives every tab's "poll" round robin while writers post chat messages (round
robin over the first rooms, so those stay at their kept maximum), change profiles and send
direct messages between two friends. The server's resident memory (VmRSS) and the size of
its data files are sampled every 10 s. Passes when the resident memory at the end is within
5 % of the level at the end of the warm-up, with no failed request.

    bench/soak/soak.py --binary build/tarvelo [--minutes 10] [--warmup 60]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "poll"))
import load  # noqa: E402


def data_kb(data_dir):
    """Bytes of the server's data files (rooms, accounts, sessions, friends) in KB: what the
    writes store, so that growth that follows stored data can be told from other growth."""
    total = 0
    for name in os.listdir(data_dir):
        if name.startswith("servidores.json") and not name.endswith(".tmp"):
            try:
                total += os.path.getsize(os.path.join(data_dir, name))
            except OSError:
                pass  # replaced at this moment
    return total / 1024.0


def rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


class Writers:
    """Posts chat messages, profile changes and direct messages until stopped."""

    def __init__(self, host, port, accounts, tabs, rooms_written, per_second):
        self.host, self.port = host, port
        self.accounts, self.tabs = accounts, tabs
        # The owner tab of each written room (the first tab of each room in load.fill).
        seen, self.owners = set(), []
        for cookie, tab, room, name in tabs:
            if room not in seen:
                seen.add(room)
                self.owners.append((cookie, tab, room))
        self.owners = self.owners[:rooms_written]
        self.gap = 1.0 / per_second
        self.stop = threading.Event()
        self.counts = {"message": 0, "profile": 0, "direct": 0}
        self.failures = []
        self.client = load.Client(host, port)

    def befriend(self):
        c = load.Client(self.host, self.port)
        (a_id, a_cookie), (b_id, b_cookie) = self.accounts[0], self.accounts[1]
        status, _, body = c.post("/social", {"action": "request", "name": "Carga2", "tag": "0002"}, a_cookie)
        if status != 200:
            sys.exit("friend request: %d %s" % (status, body))
        status, _, body = c.post("/social", {"action": "acceptFriend", "target": a_id}, b_cookie)
        if status != 200:
            sys.exit("accept: %d %s" % (status, body))

    def message(self, owner, text):
        """Posts a chat message with a room owner's tab; a tab the server dropped (not polled
        for a while) polls once to come back."""
        cookie, tab, room = owner
        for attempt in range(2):
            status, _, body = self.client.post("/api", {"action": "message", "room": room, "text": text},
                                               cookie, tab)
            if status != 403 or attempt:
                return status, body
            self.client.post("/api", {"action": "poll", "room": room}, cookie, tab)
        return status, body

    def run(self):
        c = load.Client(self.host, self.port)
        (a_id, a_cookie), (b_id, _) = self.accounts[0], self.accounts[1]
        n = 0
        next_at = time.time()
        while not self.stop.is_set():
            n += 1
            if n % 10 == 0:
                kind = "profile"
                account_id, cookie = self.accounts[n // 10 % len(self.accounts)]
                status, _, body = c.post("/profile", {"name": "Carga", "bio": "bio %d" % n}, cookie)
            elif n % 10 == 5:
                kind = "direct"
                status, _, body = c.post("/social", {"action": "message", "target": b_id,
                                                     "text": "mensagem direta %d" % n}, a_cookie)
            else:
                kind = "message"
                status, body = self.message(self.owners[n % len(self.owners)], "mensagem %d do teste longo" % n)
            if status == 200:
                self.counts[kind] += 1
            else:
                self.failures.append("%s %d %s" % (kind, status, body[:200]))
                if len(self.failures) > 20:
                    return
            next_at += self.gap
            time.sleep(max(0.0, next_at - time.time()))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default="build/tarvelo")
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--warmup", type=int, default=60, help="seconds of load before the reference sample")
    ap.add_argument("--rooms", type=int, default=100)
    ap.add_argument("--tabs", type=int, default=30)
    ap.add_argument("--accounts", type=int, default=100)
    ap.add_argument("--written-rooms", type=int, default=10, help="rooms that receive chat messages")
    ap.add_argument("--writes", type=float, default=20, help="writes per second")
    ap.add_argument("--connections", type=int, default=16)
    ap.add_argument("--threads", type=int, default=1)
    args = ap.parse_args()

    data_dir = tempfile.mkdtemp(prefix="tarvelo-soak-")
    proc, host, port = load.start_server(args.binary, data_dir)
    print("server pid %d on %s:%d" % (proc.pid, host, port), file=sys.stderr, flush=True)
    try:
        n_accounts = max(args.accounts, args.tabs)
        # The written rooms start full (100 kept messages), so their size holds from the start.
        accounts, tabs, tab_file = load.fill(host, port, args.rooms, args.tabs, n_accounts, 10, data_dir)
        writers = Writers(host, port, accounts, tabs, args.written_rooms, args.writes)
        writers.befriend()
        for i in range(100):
            for owner in writers.owners:
                status, body = writers.message(owner, "mensagem inicial %d" % i)
                if status != 200:
                    sys.exit("message: %d %s" % (status, body))
        print("rooms, friends and first messages ready; rss %.1f MB" % rss_mb(proc.pid), file=sys.stderr, flush=True)

        total = args.warmup + int(args.minutes * 60)
        wrk = subprocess.Popen(load.wrk_command(host, port, tab_file, args.threads, args.connections, total),
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        writer = threading.Thread(target=writers.run)
        writer.start()
        t0 = time.time()
        samples = []
        warm = warm_data = None
        while wrk.poll() is None:
            time.sleep(10)
            elapsed = time.time() - t0
            mb = rss_mb(proc.pid)
            samples.append((round(elapsed), round(mb, 1)))
            data = data_kb(data_dir)
            if warm is None and elapsed >= args.warmup:
                warm, warm_data = mb, data
            print("%4d s  rss %.1f MB  data files %.0f KB" % (elapsed, mb, data), file=sys.stderr, flush=True)
        writers.stop.set()
        writer.join()
        out, err = wrk.communicate()
        end = rss_mb(proc.pid)
        end_data = data_kb(data_dir)
        result = load.wrk_result(out)
        if result is None:
            sys.exit("no result from wrk:\n" + out + err)
        growth = (end - warm) / warm * 100 if warm else None
        summary = {
            "tabs": len(tabs), "rooms": args.rooms, "seconds": round(time.time() - t0),
            "warmup_s": args.warmup, "rss_after_warmup_mb": round(warm, 1) if warm else None,
            "rss_end_mb": round(end, 1), "growth_percent": round(growth, 2) if growth is not None else None,
            "data_files_after_warmup_kb": round(warm_data) if warm else None, "data_files_end_kb": round(end_data),
            "peak_rss_mb": round(load.peak_rss_mb(proc.pid), 1),
            "polls": result["polls"], "polls_per_second": result["polls_per_second"], "p99_ms": result["p99_ms"],
            "poll_errors": result["errors"], "writes": writers.counts, "write_failures": len(writers.failures),
            "samples": samples,
        }
        print(json.dumps(summary))
        for f in writers.failures[:5]:
            print("write failed: " + f, file=sys.stderr)
        ok = growth is not None and abs(growth) <= 5 and result["errors"] == 0 and not writers.failures
        print("target (resident memory at the end within 5 %% of the level after warm-up, no errors): %s"
              % ("met" if ok else "NOT met"), file=sys.stderr)
        sys.exit(0 if ok else 1)
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(data_dir, ignore_errors=True)


if __name__ == "__main__":
    main()
