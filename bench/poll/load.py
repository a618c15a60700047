#!/usr/bin/env python3
"""Poll load test against a real server.

Starts the tarvelo binary headless on a loopback port with a fresh data folder, registers
accounts through /account, fills rooms with tabs (create, join, first poll, a few chat
messages), then drives "poll" for every tab with wrk (keep-alive, full speed) and reports
polls per second, p50/p99 latency and the server's peak resident memory.

    bench/poll/load.py --binary build/tarvelo [--rooms 100] [--tabs 30] [--duration 20]
"""
import argparse
import http.client
import json
import os
import re
import secrets
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


class Client:
    """One keep-alive connection that posts JSON like a same-origin page."""

    def __init__(self, host, port, source=None):
        self.conn = http.client.HTTPConnection(host, port, timeout=60,
                                               source_address=(source, 0) if source else None)

    def post(self, path, body, cookie=None, tab=None):
        headers = {"Content-Type": "application/json", "Sec-Fetch-Site": "same-origin"}
        if cookie:
            headers["Cookie"] = "tarvelo_session=" + cookie
        if tab:
            headers["X-Tarvelo-Session"] = tab
        self.conn.request("POST", path, body=json.dumps(body), headers=headers)
        r = self.conn.getresponse()
        data = r.read()
        return r.status, r.getheader("Set-Cookie") or "", data


def start_server(binary, data_dir, extra=()):
    proc = subprocess.Popen(
        [binary, "--no-open", "--listen=127.0.0.1:0", "--data=" + os.path.join(data_dir, "servidores.json")]
        + list(extra),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    m = re.search(r"http://([0-9.]+):([0-9]+)", line)
    if not m:
        proc.kill()
        sys.exit("server did not start: %r %s" % (line, proc.stderr.read()))
    return proc, m.group(1), int(m.group(2))


def source_for(n):
    """A loopback source address for account n: the server lets one address start 30 password
    hashes a minute, so every 20 accounts (and their retries) come from another 127.0.0.x,
    as people registering from their own machines would."""
    return "127.0.0.%d" % (2 + n // 20)


def register(host, port, n):
    """Registers account n, or signs it in when an earlier try registered it but its answer
    was lost (on a loaded machine bcrypt can outlast the server's 10 s write limit)."""
    email = "carga%d@exemplo.com" % n
    request = {"action": "register", "email": email, "password": "senha-de-carga-%d" % n,
               "name": "Carga%d" % n, "tag": "%04d" % n}
    for attempt in range(10):
        try:
            status, cookie, body = Client(host, port, source_for(n)).post("/account", request)
        except (http.client.HTTPException, OSError):
            request["action"] = "login"
            continue
        if status == 409 or status == 429:
            request["action"] = "login"
            time.sleep(1)
            continue
        if status != 200:
            sys.exit("register %d: %d %s" % (n, status, body))
        token = re.search(r"tarvelo_session=([0-9a-f]+)", cookie).group(1)
        return json.loads(body)["id"], token
    sys.exit("register %d: no answer after 10 tries" % n)


def peak_rss_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return 0.0


def fill(host, port, n_rooms, tabs_per_room, n_accounts, messages, data_dir):
    """Registers the accounts, creates the rooms and joins their tabs. Returns the
    accounts [(id, cookie)], the tabs [(cookie, tab key, room, name)] and the path of
    the tab file for poll.lua."""
    # Accounts: bcrypt bounds registration to four at a time.
    accounts = [None] * n_accounts
    def reg(i):
        accounts[i] = register(host, port, i + 1)
    t0 = time.time()
    for start in range(0, n_accounts, 4):
        workers = [threading.Thread(target=reg, args=(i,)) for i in range(start, min(start + 4, n_accounts))]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    for i in range(n_accounts):  # a thread that gave up: once more, alone
        if accounts[i] is None:
            accounts[i] = register(host, port, i + 1)
    print("registered %d accounts in %.1f s" % (n_accounts, time.time() - t0), file=sys.stderr, flush=True)

    # Rooms: each gets tabs_per_room accounts, spread so that every account has a similar
    # number of tabs; the first creates the room, the others join (each join is a poll).
    t0 = time.time()
    c = Client(host, port)
    tabs = []  # (cookie, tab key, room, name)
    for r in range(n_rooms):
        members = [(r * tabs_per_room + i) % n_accounts for i in range(tabs_per_room)]
        _, owner_cookie = accounts[members[0]]
        owner_name = "Carga%d" % (members[0] + 1)
        owner_tab = secrets.token_hex(16)
        status, _, body = c.post("/api", {"action": "create", "name": "Sala %d" % r,
                                          "profile": {"name": owner_name}}, owner_cookie, owner_tab)
        if status != 200:
            sys.exit("create: %d %s" % (status, body))
        room = json.loads(body)["room"]
        tabs.append((owner_cookie, owner_tab, room, owner_name))
        for i in members[1:]:
            _, cookie = accounts[i]
            tab = secrets.token_hex(16)
            name = "Carga%d" % (i + 1)
            status, _, body = c.post("/api", {"action": "join", "room": room, "profile": {"name": name}}, cookie, tab)
            if status != 200:
                sys.exit("join: %d %s" % (status, body))
            tabs.append((cookie, tab, room, name))
        for m in range(messages):
            status, _, body = c.post("/api", {"action": "message", "room": room,
                                              "text": "mensagem %d da sala %d para o teste de carga" % (m, r)},
                                     owner_cookie, owner_tab)
            if status != 200:
                sys.exit("message: %d %s" % (status, body))
    print("filled %d rooms with %d tabs in %.1f s" % (n_rooms, len(tabs), time.time() - t0), file=sys.stderr,
          flush=True)

    # One request per tab, ready for wrk.
    tab_file = os.path.join(data_dir, "tabs.txt")
    with open(tab_file, "w") as f:
        for cookie, tab, room, name in tabs:
            body = json.dumps({"action": "poll", "room": room, "channel": "", "liveChat": False,
                               "presence": {"mode": "auto", "away": False},
                               "profile": {"name": name, "bio": "", "color": "#ffc928", "adult": False}},
                              separators=(",", ":"))
            f.write("%s\t%s\t%s\n" % (cookie, tab, body))
    return accounts, tabs, tab_file


def wrk_command(host, port, tab_file, threads, connections, duration):
    return ["wrk", "-t%d" % threads, "-c%d" % connections, "-d%ds" % duration, "--timeout", "10s",
            "-s", os.path.join(HERE, "poll.lua"), "http://%s:%d/api" % (host, port), "--", tab_file]


def wrk_result(stdout):
    for line in stdout.splitlines():
        if line.startswith("RESULT "):
            return json.loads(line[len("RESULT "):])
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default="build/tarvelo")
    ap.add_argument("--rooms", type=int, default=100)
    ap.add_argument("--tabs", type=int, default=30, help="tabs per room, each of another account")
    ap.add_argument("--accounts", type=int, default=100, help="accounts signed in (at most 120: one hashing window)")
    ap.add_argument("--messages", type=int, default=10, help="chat messages posted per room")
    ap.add_argument("--duration", type=int, default=20)
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--compare-metrics", type=int, default=0, metavar="ROUNDS",
                    help="after filling, restart the server from the same data ROUNDS times without and ROUNDS "
                         "times with --metrics, alternating, and compare polls/s")
    args = ap.parse_args()
    if args.compare_metrics:
        return compare_metrics(args)

    data_dir = tempfile.mkdtemp(prefix="tarvelo-load-")
    proc, host, port = start_server(args.binary, data_dir)
    print("server pid %d on %s:%d" % (proc.pid, host, port), file=sys.stderr, flush=True)
    try:
        n_accounts = max(args.accounts, args.tabs)
        _, tabs, tab_file = fill(host, port, args.rooms, args.tabs, n_accounts, args.messages, data_dir)
        out = subprocess.run(wrk_command(host, port, tab_file, args.threads, args.connections, args.duration),
                             capture_output=True, text=True)
        if out.returncode != 0:
            sys.exit("wrk failed: " + out.stderr)
        result = wrk_result(out.stdout)
        if result is None:
            sys.exit("no result from wrk:\n" + out.stdout)
        result["peak_rss_mb"] = round(peak_rss_mb(proc.pid), 1)
        result["rooms"] = args.rooms
        result["tabs"] = len(tabs)
        result["accounts"] = n_accounts
        result["connections"] = args.connections
        result["wrk_threads"] = args.threads
        print(json.dumps(result))
        ok = result["polls_per_second"] >= 8000 and result["p99_ms"] <= 20 and result["peak_rss_mb"] <= 200 \
            and result["errors"] == 0
        print("targets (>= 8000 polls/s, p99 <= 20 ms, <= 200 MB, no errors): %s" % ("met" if ok else "NOT met"),
              file=sys.stderr)
    finally:
        proc.kill()
        proc.wait()
        shutil.rmtree(data_dir, ignore_errors=True)


def compare_metrics(args):
    """The same load on the same data, with and without the metrics listener, rounds interleaved
    so that the machine's other work falls on both alike."""
    data_dir = tempfile.mkdtemp(prefix="tarvelo-load-")
    proc, host, port = start_server(args.binary, data_dir)
    try:
        n_accounts = max(args.accounts, args.tabs)
        _, tabs, tab_file = fill(host, port, args.rooms, args.tabs, n_accounts, args.messages, data_dir)
    finally:
        proc.kill()
        proc.wait()
    # Polls a second move with whatever else the machine runs; the server's processor time per
    # poll (user + system, from /proc) barely does, so both are compared.
    rates = {"plain": [], "metrics": []}
    cpu_us = {"plain": [], "metrics": []}
    try:
        for _ in range(args.compare_metrics):
            for name, extra in (("plain", []), ("metrics", ["--metrics=127.0.0.1:0"])):
                proc, host, port = start_server(args.binary, data_dir, extra)
                try:
                    before = cpu_seconds(proc.pid)
                    out = subprocess.run(wrk_command(host, port, tab_file, args.threads, args.connections,
                                                     args.duration), capture_output=True, text=True)
                    spent = cpu_seconds(proc.pid) - before
                    result = wrk_result(out.stdout)
                    if out.returncode != 0 or result is None or result["errors"]:
                        sys.exit("wrk failed (%s): %s %s" % (name, out.stderr, out.stdout))
                    rates[name].append(result["polls_per_second"])
                    cpu_us[name].append(spent / max(1, result["polls"]) * 1e6)
                    print("%-8s %.0f polls/s, p99 %.1f ms, %.1f us of processor per poll" % (
                        name, result["polls_per_second"], result["p99_ms"], cpu_us[name][-1]),
                        file=sys.stderr, flush=True)
                finally:
                    proc.kill()
                    proc.wait()
    finally:
        shutil.rmtree(data_dir, ignore_errors=True)
    plain, metrics = statistics.median(rates["plain"]), statistics.median(rates["metrics"])
    change = (metrics - plain) / plain * 100
    cpu_plain, cpu_metrics = statistics.median(cpu_us["plain"]), statistics.median(cpu_us["metrics"])
    cpu_change = (cpu_metrics - cpu_plain) / cpu_plain * 100
    print(json.dumps({"polls_per_second_plain": round(plain), "polls_per_second_metrics": round(metrics),
                      "change_percent": round(change, 2), "cpu_us_per_poll_plain": round(cpu_plain, 2),
                      "cpu_us_per_poll_metrics": round(cpu_metrics, 2), "cpu_change_percent": round(cpu_change, 2),
                      "rounds": args.compare_metrics, "tabs": len(tabs), "duration_s": args.duration}))
    print("medians within 2 %%: polls/s %s, processor per poll %s" % (
        "yes" if change >= -2 else "NO", "yes" if cpu_change <= 2 else "NO"), file=sys.stderr)


def cpu_seconds(pid):
    """User + system time of a process so far, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


if __name__ == "__main__":
    main()
