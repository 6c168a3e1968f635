#!/usr/bin/env python3
"""Times log redaction and the largest log bundle side by side with the tools a user would
otherwise use, in one run, at several sizes.

Redaction (one line in 50 names a network and carries credentials):
  - sensor_logs_tool redact <log>                        (SensorLogRedactor::redact)
  - sed -E -f redact-rules.sed <log>                     (the same seven rules, without the
                                                          network-name protection)
Largest request (a newest log and two older ones of a fifth of its size, maxBytes 5,242,880):
  - sensor_logs_tool bundle <folder> <zip>               (SensorLogBundler::build)
  - sed -E -f redact-rules.sed <log> | tail -c <budget> > stage/<log>, for each log newest
    first until the budget is spent, then zip -0 -j <zip> stage/*

For each it prints the median wall time of three runs, the median CPU time (user + system of
every process involved, which depends far less on what else the machine runs), the ratios to
the peer and the peak resident size (the largest ru_maxrss of the processes involved); ours and
the peer run interleaved, and the load average is printed beside the figures. The generated logs live in a
folder under /tmp that is always removed. Not part of ctest; run it by hand, e.g.

  bench/sensor-support/compare_logs.py --tool build/bin/sensor_logs_tool
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
RULES = os.path.join(HERE, "redact-rules.sed")
MIB = 1 << 20
MAX_BYTES = 5242880
BUDGET = (int(0.9 * MAX_BYTES) - 4096) * 8
PLAIN = b"1710000000000 run outcome=uploaded rssi=-61 channel=36 noise=-92 took 812 ms\n"
MARKED = (b"1710000000001 Connected to Home Net \xc2\xb7 36 Authorization: Bearer abcdefghijklmnop "
          b"ssid=Office password=hunter22 https://h.invalid/cb?token=abc123&x=1\n")
ENV = dict(os.environ, LC_ALL="C.UTF-8")


def write_log(path, size):
    block = PLAIN * 49 + MARKED
    with open(path, "wb") as f:
        written = 0
        while written < size:
            f.write(block)
            written += len(block)


# Each process is started through a small launcher (built beside sensor_logs_tool): a process
# forked straight from this interpreter reports the interpreter's resident pages as its own peak,
# a floor of some 15 MiB under which neither ours nor sed's figure could go.
SPAWN = None


def run_chain(argvs, stdin_path=None, stdout_path=os.devnull):
    """Runs processes connected by pipes (no shell); returns (seconds, peak RSS in MiB, CPU seconds)."""
    start = time.monotonic()
    procs = []
    prev = open(stdin_path, "rb") if stdin_path else subprocess.DEVNULL
    out = open(stdout_path, "wb")
    for i, argv in enumerate(argvs):
        last = i == len(argvs) - 1
        if SPAWN:
            argv = [SPAWN, argv[0] if os.path.isabs(argv[0]) else shutil.which(argv[0])] + argv[1:]
        p = subprocess.Popen(argv, stdin=prev, stdout=out if last else subprocess.PIPE,
                             stderr=subprocess.PIPE if SPAWN else None, env=ENV)
        if procs and procs[-1].stdout:
            procs[-1].stdout.close()
        procs.append(p)
        prev = p.stdout
    peak = 0
    cpu = 0.0
    for p in procs:
        # The launcher's report is its last line on standard error; anything else there is the
        # program's own and passed on.
        errors = p.stderr.read().decode(errors="replace").splitlines() if p.stderr else []
        launched_peak = None
        for line in errors:
            if line.startswith('{"maxRssKb"'):
                launched_peak = json.loads(line)["maxRssKb"]
            else:
                print(line, file=sys.stderr)
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        # The launcher itself was forked from here: its own peak is the interpreter's.
        peak = max(peak, usage.ru_maxrss if launched_peak is None else launched_peak)
        cpu += usage.ru_utime + usage.ru_stime
        if p.returncode != 0:
            raise RuntimeError("%s exited with %d" % (p.args, p.returncode))
    out.close()
    return time.monotonic() - start, peak / 1024.0, cpu


def medians_interleaved(runs, ours_fn, peer_fn):
    """Runs ours and the peer alternately; (median s, peak MiB, median CPU s) for each."""
    ours, peer = [], []
    for _ in range(runs):
        ours.append(ours_fn())
        peer.append(peer_fn())
    def summary(results):
        return (statistics.median(r[0] for r in results), max(r[1] for r in results),
                statistics.median(r[2] for r in results))
    return summary(ours), summary(peer)


def load_average():
    return "load average %.2f %.2f %.2f" % os.getloadavg()


def peer_bundle(folder, stage, zip_path):
    """sed | tail -c for each log newest first within the budget, then zip -0."""
    start = time.monotonic()
    peak = 0.0
    cpu = 0.0
    for name in os.listdir(stage):
        os.unlink(os.path.join(stage, name))
    logs = sorted(os.listdir(folder), key=lambda n: os.stat(os.path.join(folder, n)).st_mtime, reverse=True)
    budget = BUDGET
    for name in logs:
        if budget <= 0:
            break
        _, rss, used = run_chain([["sed", "-E", "-f", RULES], ["tail", "-c", str(budget)]],
                                 stdin_path=os.path.join(folder, name), stdout_path=os.path.join(stage, name))
        peak = max(peak, rss)
        cpu += used
        budget -= os.path.getsize(os.path.join(stage, name))
    if os.path.exists(zip_path):
        os.unlink(zip_path)
    staged = sorted(os.path.join(stage, n) for n in os.listdir(stage))
    _, rss, used = run_chain([["zip", "-0", "-q", "-j", zip_path] + staged])
    return time.monotonic() - start, max(peak, rss), cpu + used


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", required=True, help="path of sensor_logs_tool")
    ap.add_argument("--redact-sizes", default="8,32,100", help="MiB, comma-separated")
    ap.add_argument("--bundle-sizes", default="25,50,100", help="newest log in MiB; the two older are a fifth")
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    global SPAWN
    launcher = os.path.join(os.path.dirname(os.path.abspath(args.tool)), "bench_agent_spawn_usage")
    SPAWN = launcher if os.access(launcher, os.X_OK) else None
    if not SPAWN:
        print("no bench_agent_spawn_usage beside the tool: resident sizes include this interpreter's", file=sys.stderr)
    for tool in ("sed", "tail", "zip"):
        if shutil.which(tool) is None:
            sys.exit("%s is needed" % tool)

    work = tempfile.mkdtemp(prefix="ferrowave-logs-bench-", dir="/tmp")
    try:
        print("redaction: size, ours s, sed s, ours/sed, ours CPU s, sed CPU s, CPU ours/sed, ours MiB RSS, sed MiB RSS")
        for mib in (int(x) for x in args.redact_sizes.split(",")):
            log = os.path.join(work, "r.log")
            write_log(log, mib * MIB)
            ours, sed = medians_interleaved(args.runs, lambda: run_chain([[args.tool, "redact", log]]),
                                            lambda: run_chain([["sed", "-E", "-f", RULES, log]]))
            print("  %4d MiB  %7.3f  %7.3f  %5.2fx  %7.3f  %7.3f  %5.2fx  %7.1f  %7.1f   (%s)"
                  % (mib, ours[0], sed[0], ours[0] / sed[0], ours[2], sed[2], ours[2] / sed[2], ours[1], sed[1],
                     load_average()))
            os.unlink(log)

        print("largest request: newest log, ours s, peer s, ours/peer, ours CPU s, peer CPU s, ours MiB RSS, peer MiB RSS")
        for mib in (int(x) for x in args.bundle_sizes.split(",")):
            folder = os.path.join(work, "logs")
            stage = os.path.join(work, "stage")
            os.makedirs(folder, exist_ok=True)
            os.makedirs(stage, exist_ok=True)
            now = time.time()
            for i, (name, size) in enumerate((("older-2.log", mib // 5), ("older-1.log", mib // 5), ("newest.log", mib))):
                path = os.path.join(folder, name)
                write_log(path, size * MIB)
                os.utime(path, (now - 300 + 60 * i, now - 300 + 60 * i))
            zip_path = os.path.join(work, "bundle.zip")
            sizes = []

            def ours_bundle():
                result = run_chain([[args.tool, "bundle", folder, zip_path]])
                sizes.append(os.path.getsize(zip_path))
                return result
            ours, peer = medians_interleaved(args.runs, ours_bundle, lambda: peer_bundle(folder, stage, zip_path))
            print("  %4d MiB  %7.3f  %7.3f  %5.2fx  %7.3f  %7.3f  %7.1f  %7.1f   (our bundle %d bytes; %s)"
                  % (mib, ours[0], peer[0], ours[0] / peer[0], ours[2], peer[2], ours[1], peer[1], sizes[-1],
                     load_average()))
            shutil.rmtree(folder)
            shutil.rmtree(stage)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
