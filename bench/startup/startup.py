#!/usr/bin/env python3
"""Start-up cost of the executable in its headless modes.

Measures, for each binary given (side by side when there are several):
  help wall      wall time of `--help` (fork to exit)
  help peak      peak resident memory of `--help` (ru_maxrss)
  start          `--no-open --listen=127.0.0.1:0` from fork to the "Tarvelo: http://" line
  idle RSS       resident memory of that server after it has sat idle (VmRSS), and the
                 part that is its own anonymous memory (RssAnon)
  libraries      shared objects mapped by the idle server, and the GUI ones among them

Each time is the median of --runs runs (the best run is shown under it). CPU times (all
threads) are given too: on a loaded machine they stay close to what a quiet one would show,
while wall times grow with the queue for the processors. Builds nothing; needs /usr/bin/time (GNU time).

    bench/startup/startup.py build/tarvelo
    bench/startup/startup.py --runs 30 old/tarvelo build/tarvelo
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

TARGETS = {"help_ms": 20.0, "help_peak_mb": 10.0, "start_ms": 50.0, "idle_rss_mb": 15.0}
GUI = re.compile(r"/lib(gtk|gdk|webkit2gtk|javascriptcoregtk|X11|Xrandr|Xext|wayland|cairo|pango|soup)[-.]")


def run_help(binary):
    """Wall time of a direct spawn, and the peak memory that GNU time reports for a second run.

    A child forked from this script would count the script's own memory in its peak
    (ru_maxrss keeps the larger of the image before and after exec), so the peak comes from
    /usr/bin/time, a small process, instead."""
    start = time.perf_counter()
    proc = subprocess.Popen([binary, "--help"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        sys.exit(f"{binary} --help exited with {proc.returncode}")
    cpu = usage.ru_utime + usage.ru_stime
    timed = subprocess.run(["/usr/bin/time", "-f", "%M", binary, "--help"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
    peak_kb = int(timed.stderr.strip().splitlines()[-1])
    return wall * 1000, peak_kb / 1024, cpu * 1000


def cpu_ms(pid):
    """CPU time of every thread of `pid` so far (schedstat, nanoseconds)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as f:
            total += int(f.read().split()[0])
    return total / 1e6


def status_kb(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def mapped_libraries(pid):
    libs = set()
    with open(f"/proc/{pid}/maps") as f:
        for line in f:
            parts = line.split(None, 5)
            if len(parts) == 6 and ".so" in parts[5]:
                libs.add(parts[5].strip())
    return libs


def run_headless(binary, idle_seconds, measure_idle):
    # No display: a headless server must not care whether there is one.
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    with tempfile.TemporaryDirectory() as home:
        env["HOME"] = home
        env["XDG_CONFIG_HOME"] = home
        start = time.perf_counter()
        proc = subprocess.Popen([binary, "--no-open", "--listen=127.0.0.1:0"], stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=env)
        try:
            line = proc.stdout.readline().decode(errors="replace")
            elapsed = (time.perf_counter() - start) * 1000
            if not line.startswith("Tarvelo: http://"):
                sys.exit(f"{binary}: unexpected first line {line!r}")
            result = {"start_ms": elapsed, "start_cpu_ms": cpu_ms(proc.pid)}
            if measure_idle:
                time.sleep(idle_seconds)
                result["idle_rss_mb"] = status_kb(proc.pid, "VmRSS") / 1024
                result["idle_anon_mb"] = status_kb(proc.pid, "RssAnon") / 1024
                libs = mapped_libraries(proc.pid)
                result["libraries"] = len(libs)
                result["gui_libraries"] = sorted(os.path.basename(l) for l in libs if GUI.search(l))
            return result
        finally:
            proc.terminate()
            proc.wait()


def measure(binary, runs, idle_seconds):
    helps = [run_help(binary) for _ in range(runs)]
    runs_headless = [run_headless(binary, idle_seconds, False) for _ in range(runs)]
    starts = [r["start_ms"] for r in runs_headless]
    idle = run_headless(binary, idle_seconds, True)
    return {
        "help_ms": statistics.median(h[0] for h in helps),
        "help_best_ms": min(h[0] for h in helps),
        "help_cpu_ms": statistics.median(h[2] for h in helps),
        "start_cpu_ms": statistics.median(r["start_cpu_ms"] for r in runs_headless),
        "start_best_ms": min(starts),
        "help_peak_mb": statistics.median(h[1] for h in helps),
        "start_ms": statistics.median(starts),
        "idle_rss_mb": idle["idle_rss_mb"],
        "idle_anon_mb": idle["idle_anon_mb"],
        "libraries": idle["libraries"],
        "gui_libraries": idle["gui_libraries"],
    }


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--runs", type=int, default=15)
    ap.add_argument("--idle", type=float, default=3.0, help="seconds the server sits idle before RSS is read")
    args = ap.parse_args()
    results = [(b, measure(os.path.abspath(b), args.runs, args.idle)) for b in args.binaries]

    rows = [
        ("--help wall (ms)", "help_ms", "{:.1f}"),
        ("  best run (ms)", "help_best_ms", "{:.1f}"),
        ("  CPU time (ms)", "help_cpu_ms", "{:.1f}"),
        ("--help peak memory (MB)", "help_peak_mb", "{:.1f}"),
        ("headless start to address line (ms)", "start_ms", "{:.1f}"),
        ("  best run (ms)", "start_best_ms", "{:.1f}"),
        ("  CPU time until then (ms)", "start_cpu_ms", "{:.1f}"),
        ("idle headless resident (MB)", "idle_rss_mb", "{:.1f}"),
        ("  of it anonymous (MB)", "idle_anon_mb", "{:.1f}"),
        ("shared objects mapped when idle", "libraries", "{}"),
        ("  GUI ones among them", "gui_libraries", None),
    ]
    width = max(len(r[0]) for r in rows)
    print(f"load average {os.getloadavg()[0]:.2f}, median of {args.runs} runs")
    print(" " * width + "".join(f"  {os.path.basename(os.path.dirname(os.path.abspath(b))) + '/' + os.path.basename(b):>22}" for b, _ in results) + "  target")
    failed = False
    for label, key, fmt in rows:
        cells = []
        for _, r in results:
            v = r[key]
            cells.append(str(len(v)) if fmt is None else fmt.format(v))
        target = TARGETS.get(key)
        mark = ""
        if target is not None:
            ok = results[-1][1][key] <= target
            failed |= not ok
            mark = f"  <= {target:g}" + ("" if ok else "  MISSED")
        print(label.ljust(width) + "".join(f"  {c:>22}" for c in cells) + mark)
    last = results[-1][1]
    if last["gui_libraries"]:
        print("GUI libraries in the headless server: " + ", ".join(last["gui_libraries"]))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
