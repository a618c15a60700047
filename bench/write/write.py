#!/usr/bin/env python3
"""The cost of a write: chat posts against rooms files of several sizes, with the journal
(the default) and with the whole file written after every change (TARVELO_FOLD_EACH_CHANGE=1).

For each rooms file size (MB), number of writers and mode: registers the writers and one reader,
writes a rooms file of that size (rooms of 5 channels x 100 messages; writer i owns room i, the
reader is a user of room 0), starts the binary on it, and for --duration seconds has every
writer post to a channel of its own room on its own keep-alive connection while the reader
reads that channel of room 0 with GET /chat in a loop. Reports post p50/p99, posts per second
for the whole instance and the reader's p99.

Also, once per size: the start-up time with a journal of --records records left beside the
file (not folded), and the time of one profile save with an accounts file of --accounts-mb MB.

    bench/write/write.py --binary build/tarvelo [--sizes 1,12,50] [--writers 1,8] [--duration 10]
"""
import argparse
import http.client
import json
import os
import re
import secrets
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))


class Client:
    def __init__(self, port, source="127.0.0.1"):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120, source_address=(source, 0))

    def request(self, method, path, body=None, cookie=None, tab=None):
        headers = {"Sec-Fetch-Site": "same-origin"}
        if body is not None:
            headers["Content-Type"] = "application/json"
        if cookie:
            headers["Cookie"] = "tarvelo_session=" + cookie
        if tab:
            headers["X-Tarvelo-Session"] = tab
        self.conn.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        r = self.conn.getresponse()
        return r.status, r.getheader("Set-Cookie") or "", r.read()


def start(binary, data, env_extra=None):
    env = dict(os.environ)
    env.pop("TARVELO_FOLD_EACH_CHANGE", None)
    env.update(env_extra or {})
    began = time.monotonic()
    proc = subprocess.Popen([binary, "--no-open", "--listen=127.0.0.1:0", "--data=" + data],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    line = proc.stdout.readline()
    ready = time.monotonic() - began
    m = re.search(r"http://127\.0\.0\.1:([0-9]+)", line)
    if not m:
        proc.kill()
        sys.exit("server did not start: %r %s" % (line, proc.stderr.read()))
    return proc, int(m.group(1)), ready


def stop(proc):
    proc.send_signal(signal.SIGKILL)
    proc.wait()


def register(port, n):
    c = Client(port, "127.0.0.%d" % (10 + n))
    status, cookie, body = c.request("POST", "/account", {
        "action": "register", "email": "w%d@exemplo.com" % n, "password": "senha-de-carga-%d" % n,
        "name": "Pessoa%d" % n, "tag": "%04d" % n})
    if status != 200:
        sys.exit("register %d: %d %s" % (n, status, body))
    token = re.search(r"tarvelo_session=([^;]+)", cookie).group(1)
    return token, json.loads(body)["id"]


def message(i, author, text_len):
    return {"id": secrets.token_hex(16), "profile": {"name": "Pessoa", "bio": "", "color": "#5865f2", "adult": False},
            "text": ("m%d " % i) + "x" * text_len, "time": 1760000000000 + i, "authorId": author}


def room_value(name, users, author, text_len):
    return {"Users": {u: {"name": "Pessoa%d" % n, "role": "owner" if n == 0 else "member"} for n, u in users},
            "Name": name,
            "Channels": [{"id": secrets.token_hex(16), "name": "canal%d" % c,
                          "Messages": [message(i, author, text_len) for i in range(100)]} for c in range(5)],
            "Calls": ["Geral"], "Messages": None}


def write_rooms(path, size_mb, owners, reader):
    """Rooms of 5 channels x 100 messages up to size_mb; room i < len(owners) owned by owner i."""
    text_len = 380
    sample = json.dumps(room_value("x", [(0, "a" * 32)], "a" * 32, text_len), separators=(",", ":"))
    n_rooms = max(len(owners), round(size_mb * 1e6 / (len(sample) + 40)))
    rooms, keys = {}, []
    for r in range(n_rooms):
        owner = owners[r % len(owners)]
        users = [(0, owner)] + ([(1, reader)] if r == 0 else [])
        key = secrets.token_hex(16)
        keys.append(key)
        rooms[key] = room_value("Sala %d" % r, users, owner, text_len)
    with open(path, "w") as f:
        json.dump(rooms, f, separators=(",", ":"))
    chans = {k: rooms[k]["Channels"][0]["id"] for k in keys[:len(owners)]}
    return keys[:len(owners)], chans, n_rooms


def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p / 100))]


def run_load(port, writers, tokens, keys, chans, reader_token, duration):
    post_lat, read_lat, errors = [], [], []
    lock = threading.Lock()
    stop_at = time.monotonic() + duration

    def writer(i):
        c = Client(port, "127.0.0.%d" % (10 + i))
        tab = secrets.token_hex(16)
        status, _, body = c.request("POST", "/api", {"action": "poll", "room": keys[i], "profile": {"name": "Pessoa%d" % i}},
                                    tokens[i], tab)
        if status != 200:
            errors.append("poll %d %s" % (status, body[:200]))
            return
        mine, n = [], 0
        while time.monotonic() < stop_at:
            n += 1
            t0 = time.monotonic()
            status, _, body = c.request("POST", "/api", {"action": "message", "room": keys[i], "channel": chans[keys[i]],
                                                         "text": "w%d-%d" % (i, n)}, tokens[i], tab)
            mine.append(time.monotonic() - t0)
            if status != 200:
                errors.append("post %d %s" % (status, body[:200]))
                return
        with lock:
            post_lat.extend(mine)

    def reader():
        c = Client(port, "127.0.0.9")
        mine = []
        path = "/chat?room=%s&channel=%s" % (keys[0], chans[keys[0]])
        while time.monotonic() < stop_at:
            t0 = time.monotonic()
            status, _, body = c.request("GET", path, None, reader_token)
            mine.append(time.monotonic() - t0)
            if status != 200:
                errors.append("read %d %s" % (status, body[:200]))
                return
        with lock:
            read_lat.extend(mine)

    threads = [threading.Thread(target=writer, args=(i,)) for i in range(writers)] + [threading.Thread(target=reader)]
    began = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - began
    if errors:
        sys.exit("errors: %s" % errors[:3])
    return post_lat, read_lat, elapsed


def frame(payload):
    """One journal record (server/store/journal.h)."""
    def crc32c(data, crc=0):
        crc ^= 0xffffffff
        for b in data:
            crc = TABLE[(crc ^ b) & 0xff] ^ (crc >> 8)
        return crc ^ 0xffffffff
    length = struct.pack("<I", len(payload))
    c = crc32c(payload, crc32c(length))
    masked = ((((c >> 15) | (c << 17)) & 0xffffffff) + 0xa282ead8) & 0xffffffff
    return b"TVGR" + length + struct.pack("<I", masked) + payload


def _table():
    t = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        t.append(c)
    return t


TABLE = _table()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", default="build/tarvelo")
    ap.add_argument("--sizes", default="1,12,50")
    ap.add_argument("--writers", default="1,8")
    ap.add_argument("--modes", default="journal,fold")
    ap.add_argument("--duration", type=float, default=10)
    ap.add_argument("--records", type=int, default=100000, help="journal records for the start-up figure (0: skip)")
    ap.add_argument("--accounts-mb", type=float, default=100, help="accounts file for the profile-save figure (0: skip)")
    ap.add_argument("--startup-only", action="store_true",
                    help="only the start-up figure, on the largest size, --repeat times")
    ap.add_argument("--repeat", type=int, default=1, help="start-ups measured (each on a fresh journal)")
    args = ap.parse_args()
    if args.startup_only:
        args.modes, args.accounts_mb = "", 0
    binary = os.path.abspath(args.binary)
    sizes = [float(s) for s in args.sizes.split(",")]
    if args.startup_only:
        sizes = [max(sizes)]
    counts = [int(w) for w in args.writers.split(",")]
    modes = [m for m in args.modes.split(",") if m]
    max_writers = max(counts)

    if modes:
        print("| rooms file | mode | writers | post p50 ms | post p99 ms | posts/s | reader /chat p99 ms |")
        print("|---|---|---|---|---|---|---|")
    extra = []
    for size in sizes:
        work = tempfile.mkdtemp(prefix="tarvelo-write-")
        try:
            data = os.path.join(work, "servidores.json")
            proc, port, _ = start(binary, data)
            people = [register(port, n) for n in range(max_writers + 1)]
            stop(proc)
            tokens = [t for t, _ in people[:max_writers]]
            reader_token, reader_id = people[max_writers]
            for f in os.listdir(work):  # start each run from the same files
                if f.startswith("servidores.json.contas"):
                    shutil.copy(os.path.join(work, f), os.path.join(work, f + ".orig"))
            keys, chans, n_rooms = write_rooms(data, size, [i for _, i in people[:max_writers]], reader_id)
            shutil.copy(data, data + ".orig")
            actual = os.path.getsize(data) / 1e6
            for mode in modes:
                for writers in counts:
                    for f in os.listdir(work):
                        if f.endswith(".diario") or f.endswith(".tmp"):
                            os.remove(os.path.join(work, f))
                    for f in os.listdir(work):
                        if f.endswith(".orig"):
                            shutil.copy(os.path.join(work, f), os.path.join(work, f[:-5]))
                    env = {"TARVELO_FOLD_EACH_CHANGE": "1"} if mode == "fold" else {}
                    proc, port, _ = start(binary, data, env)
                    posts, reads, elapsed = run_load(port, writers, tokens, keys, chans, reader_token, args.duration)
                    stop(proc)
                    print("| %.1f MB (%d rooms) | %s | %d | %.1f | %.1f | %.0f | %.1f |" % (
                        actual, n_rooms, "journal" if mode == "journal" else "file after every change", writers,
                        pct(posts, 50) * 1000, pct(posts, 99) * 1000, len(posts) / elapsed, pct(reads, 99) * 1000),
                        flush=True)
            if args.records and size == max(sizes):
                # Start-up with a journal of N records left beside the file: each a post's room value.
                for f in os.listdir(work):
                    if f.endswith(".orig"):
                        shutil.copy(os.path.join(work, f), os.path.join(work, f[:-5]))
                rooms = json.load(open(data))
                small = {k: v for k, v in rooms.items()}
                key = keys[0]
                value = json.dumps(small[key], separators=(",", ":")).encode()
                # Records of one room's small change: a room of one channel is a typical record.
                one = dict(small[key])
                one["Channels"] = one["Channels"][:1]
                one["Channels"][0] = dict(one["Channels"][0], Messages=one["Channels"][0]["Messages"][:5])
                payload = b'{"k":"%s","v":%s}' % (key.encode(), json.dumps(one, separators=(",", ":")).encode())
                rec = frame(payload)
                for _ in range(max(1, args.repeat)):
                    shutil.copy(data + ".orig", data)
                    with open(data + ".diario", "wb") as f:
                        for _ in range(args.records):
                            f.write(rec)
                    jsize = os.path.getsize(data + ".diario") / 1e6
                    proc, port, ready = start(binary, data)
                    stop(proc)
                    extra.append("start-up with a %.1f MB rooms file and a %d-record journal (%.0f MB): %.2f s "
                                 "(to the listening line: the replay; the fold follows in the background)" % (actual, args.records, jsize, ready))
                del value
        finally:
            shutil.rmtree(work, ignore_errors=True)

    if args.accounts_mb:
        work = tempfile.mkdtemp(prefix="tarvelo-write-")
        try:
            data = os.path.join(work, "servidores.json")
            proc, port, _ = start(binary, data)
            token, _ = register(port, 0)
            stop(proc)
            proc, port, _ = start(binary, data)  # folds the journal into the accounts file
            stop(proc)
            accounts = json.load(open(data + ".contas"))
            template = next(iter(accounts.values()))
            # Accounts with 60 KB of pictures each, up to the size asked.
            picture = "A" * 60000
            n = int(args.accounts_mb * 1e6 / 61000)
            for i in range(n):
                a = dict(template, ID=secrets.token_hex(16), Email="x%d@exemplo.com" % i, Name="Conta%d" % i, tag="%04d" % (i % 10000))
                a["profile"] = {"name": "Conta", "bio": "", "color": "#5865f2", "adult": False, "pronouns": "",
                                "Version": "v", "artwork": {"Icon": picture}}
                accounts["x%d@exemplo.com" % i] = a
            with open(data + ".contas", "w") as f:
                json.dump(accounts, f, separators=(",", ":"))
            size = os.path.getsize(data + ".contas") / 1e6
            for mode in modes:
                env = {"TARVELO_FOLD_EACH_CHANGE": "1"} if mode == "fold" else {}
                proc, port, _ = start(binary, data, env)
                c = Client(port)
                lat = []
                for i in range(20):
                    t0 = time.monotonic()
                    status, _, body = c.request("POST", "/profile", {"name": "Nome %d" % i, "bio": "b"}, token)
                    lat.append(time.monotonic() - t0)
                    if status != 200:
                        sys.exit("profile %d %s" % (status, body[:200]))
                stop(proc)
                extra.append("profile save with a %.0f MB accounts file, %s: p50 %.1f ms, max %.1f ms (20 saves)" % (
                    size, "journal" if mode == "journal" else "file after every change",
                    pct(lat, 50) * 1000, max(lat) * 1000))
        finally:
            shutil.rmtree(work, ignore_errors=True)
    for line in extra:
        print("- " + line)


if __name__ == "__main__":
    main()
