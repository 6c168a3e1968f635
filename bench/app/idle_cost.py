#!/usr/bin/env python3
"""What the tray application costs while nobody uses it: CPU time (user + system, from
/proc/<pid>/stat), threads, threads created and resident memory over an idle spell on the demo
radio, and the system calls it makes (strace -c -f) over part of that spell.

Goals: at most 20 ms of CPU per 30 s idle, no thread created while idle, resident memory under
32 MB. Run it inside the private network namespace, so the WLAN Pi probe can reach nothing:

  bash scripts/isolated.sh bench/app/idle_cost.py --app build/bin/Ferrowave

It takes --app more than once to measure builds side by side (e.g. before and after a change),
interleaved, and prints the median of --runs for each, with the load average.
"""
import argparse
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEMO = os.path.join(ROOT, "resources", "demo-environment.json")
TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK  # utime, stime


def run_ns(pid):
    """Time on a CPU of every thread, in nanoseconds (the scheduler's own count, not clock ticks)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass
    return total


def status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def tasks(pid):
    return set(os.listdir("/proc/%d/task" % pid))


def strace_summary(pid, seconds):
    """Calls by name over `seconds`, from strace -c -f attached to the running process."""
    out = tempfile.NamedTemporaryFile(prefix="ferrowave-idle-strace-", delete=False)
    out.close()
    tracer = subprocess.Popen(["strace", "-c", "-f", "-qq", "-o", out.name, "-p", str(pid)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    tracer.send_signal(signal.SIGINT)
    tracer.wait(timeout=30)
    calls = {}
    with open(out.name) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 5 and parts[0][0].isdigit() and not line.startswith("100.00"):
                name = parts[-1]
                calls[name] = (int(parts[3]), int(parts[4]) if len(parts) == 6 else 0)
    os.unlink(out.name)
    return calls


def one_run(app, idle, trace):
    home = tempfile.mkdtemp(prefix="ferrowave-idle-")
    port, relay = free_port(), free_port()
    env = dict(os.environ, FERROWAVE_HOME=home, HOME=home, QT_QPA_PLATFORM="offscreen", VRN_BUILD8_ACCEPTANCE="1")
    env.pop("DBUS_SESSION_BUS_ADDRESS", None)
    proc = subprocess.Popen([app, "--port", str(port), "--relay-port", str(relay), "--wifi-environment", DEMO],
                            env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_port(port, 60):
            raise RuntimeError("%s did not listen" % app)
        time.sleep(6)  # start-up over: the first probe and the first timers have run
        seen = tasks(proc.pid)
        created = set()
        cpu0 = cpu_seconds(proc.pid)
        ns0 = run_ns(proc.pid)
        end = time.monotonic() + idle
        while time.monotonic() < end:
            now = tasks(proc.pid)
            created |= now - seen
            seen |= now
            time.sleep(0.05)
        cpu = cpu_seconds(proc.pid) - cpu0
        result = {"cpu_ms": cpu * 1000.0, "run_ms": (run_ns(proc.pid) - ns0) / 1e6, "threads": status(proc.pid, "Threads"), "created": len(created),
                  "rss_mb": status(proc.pid, "VmRSS") / 1024.0, "hwm_mb": status(proc.pid, "VmHWM") / 1024.0}
        if trace:
            result["calls"] = strace_summary(proc.pid, trace)
        return result
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(home, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", action="append", required=True, help="path of a Ferrowave build (more than once to compare)")
    ap.add_argument("--idle", type=float, default=30.0, help="seconds of idle measured")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--strace", type=float, default=20.0, help="seconds of strace -c after the idle spell (0: none)")
    args = ap.parse_args()
    if args.strace and shutil.which("strace") is None:
        sys.exit("strace is needed (or --strace 0)")
    results = {app: [] for app in args.app}
    for _ in range(args.runs):
        for app in args.app:
            results[app].append(one_run(app, args.idle, 0))
    print("idle %.0f s: app, CPU ms (median; from /proc/<pid>/stat in clock ticks, and the threads' schedstat),"
          " threads, threads created, RSS MB, peak RSS MB  (load average %.2f %.2f %.2f)" % ((args.idle,) + os.getloadavg()))
    for app, runs in results.items():
        med = lambda k: statistics.median(r[k] for r in runs)
        print("  %-50s %7.1f %7.2f  %3d  %3d  %6.1f  %6.1f" % (app, med("cpu_ms"), med("run_ms"), max(r["threads"] for r in runs),
                                                        max(r["created"] for r in runs), med("rss_mb"), med("hwm_mb")))
    if args.strace:
        for app in args.app:
            calls = one_run(app, 1, args.strace)["calls"]
            top = sorted(calls.items(), key=lambda kv: -kv[1][0])[:12]
            print("strace -c -f over %.0f s idle, %s: %d calls; %s" % (
                args.strace, app, sum(c for c, _ in calls.values()),
                ", ".join("%s %d%s" % (n, c, " (%d failed)" % e if e else "") for n, (c, e) in top)))


if __name__ == "__main__":
    main()
