#!/usr/bin/env python3
"""Server memory while many connections hold partial request bodies.

Starts the server (in memory, no data files), then opens connections that each send the
head of a POST /api with a large Content-Length and as much of the body as the server
takes, and keeps them open. Prints the server's resident memory before, while held, and
its peak. Two loads: 100 connections announcing 8 MB and sending 512 KB of it (what a
loaded two-core machine reliably pushes through within the 10 s request limit), and 1500
connections announcing the 65,536 bytes that /api takes and sending all but one byte.

  python3 bench/http_memory/partial_bodies.py [path/to/tarvelo]
"""
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time


def rss_kb(pid, field="VmRSS"):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def start(binary):
    home = tempfile.mkdtemp(prefix="tarvelo-bench-")
    env = {"HOME": home, "XDG_CONFIG_HOME": home, "PATH": "/usr/bin:/bin"}
    proc = subprocess.Popen([binary, "--no-open", "--listen=127.0.0.1:0"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, env=env, text=True)
    line = proc.stdout.readline()
    port = int(re.search(r":(\d+)\s*$", line).group(1))
    return proc, port


def hold(port, connections, announced, sent):
    """Opens the connections and sends each head plus `sent` body bytes, all connections
    at once (one thread each); returns the sockets and how many failed while sending
    (refused by the server)."""
    head = ("POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {announced}\r\n\r\n").encode()
    chunk = b" " * 65536
    socks = [socket.create_connection(("127.0.0.1", port)) for _ in range(connections)]
    refused = []

    def push(s):
        try:
            s.sendall(head)
            left = sent
            while left > 0:
                left -= s.send(chunk[:min(left, len(chunk))])
        except OSError:
            refused.append(s)

    threads = [threading.Thread(target=push, args=(s,)) for s in socks]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return socks, len(refused)


def run(binary, connections, announced, sent):
    proc, port = start(binary)
    try:
        time.sleep(0.5)
        before = rss_kb(proc.pid)
        t0 = time.monotonic()
        socks, refused = hold(port, connections, announced, sent)
        # the server reads from the socket buffers for a while: take the highest sample
        # until the request limit (10 s from the first byte) cuts the connections
        held = 0
        while time.monotonic() - t0 < 9.0:
            held = max(held, rss_kb(proc.pid))
            time.sleep(0.2)
        peak = rss_kb(proc.pid, "VmHWM")
        elapsed = time.monotonic() - t0
        answered = 0
        for s in socks:
            s.setblocking(False)
            try:
                if s.recv(64):
                    answered += 1
            except OSError:
                pass
            s.close()
        print(f"{connections} connections x {announced} bytes announced, {sent} sent: "
              f"RSS {before // 1024} MB before, {held // 1024} MB held, peak {peak // 1024} MB; "
              f"{answered} answered early, {refused} refused while sending ({elapsed:.1f} s)")
    finally:
        proc.kill()
        proc.wait()


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../build/tarvelo")
    run(binary, 100, 8 * 1024 * 1024, 512 * 1024)
    run(binary, 1500, 65536, 65535)


if __name__ == "__main__":
    main()
