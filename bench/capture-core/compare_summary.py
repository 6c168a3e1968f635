#!/usr/bin/env python3
"""Times the capture summary side by side with capinfos and tshark on one large capture.

Builds a classic pcap (link type 127, radiotap) of the largest size a recording can reach
(200 MiB) by repeating the radiotap frames of the test captures, then runs, on that same file:

  - ferrowave_capture_summary <file>      (the capture core's summary as JSON)
  - capinfos -c <file>                    (packet count only)
  - tshark -q -z io,phs -r <file>         (full dissection, protocol hierarchy)

and prints wall time, the ratio to the summary, and peak memory (max RSS from /usr/bin/time -v)
of each. The generated file is always removed. Not part of ctest: run it by hand, e.g.

  bench/capture-core/compare_summary.py --summary build/bin/ferrowave_capture_summary
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
FIXTURES = os.path.join(REPO, "tests", "fixtures", "capture-core")
MAX_BYTES = 209715200  # the largest size limit of a recording


def radiotap_records(folder):
    """The record bodies of every little-endian radiotap capture in the folder."""
    bodies = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith((".pcap", ".cap")):
            continue
        data = open(os.path.join(folder, name), "rb").read()
        if len(data) < 24 or data[:4] not in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
            continue
        if struct.unpack_from("<I", data, 20)[0] != 127:
            continue
        at = 24
        while at + 16 <= len(data):
            captured = struct.unpack_from("<I", data, at + 8)[0]
            if at + 16 + captured > len(data):
                break
            bodies.append(data[at + 16:at + 16 + captured])
            at += 16 + captured
    return bodies


def generate(path, size_limit, bodies):
    """Writes records round-robin until the next one would pass the size limit."""
    header = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 127)
    records = []
    for i, body in enumerate(bodies):
        records.append(struct.pack("<IIII", 1700000000 + i, i, len(body), len(body)) + body)
    chunk = b"".join(records)
    frames = 0
    with open(path, "wb") as out:
        out.write(header)
        written = len(header)
        while written + len(chunk) <= size_limit:
            out.write(chunk)
            written += len(chunk)
            frames += len(records)
        for record in records:
            if written + len(record) > size_limit:
                break
            out.write(record)
            written += len(record)
            frames += 1
    return written, frames


def run_timed(argv):
    """Runs argv under /usr/bin/time -v; returns (seconds, max RSS in KiB, stdout)."""
    timer = shutil.which("time") or "/usr/bin/time"
    start = time.perf_counter()
    proc = subprocess.run([timer, "-v"] + argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr.decode(errors="replace")[-2000:])
        raise SystemExit("%s failed with status %d" % (argv[0], proc.returncode))
    rss = None
    for line in proc.stderr.decode(errors="replace").splitlines():
        if "Maximum resident set size" in line:
            rss = int(line.rsplit(":", 1)[1])
    return elapsed, rss, proc.stdout.decode(errors="replace")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--summary", default=os.path.join(REPO, "build", "bin", "ferrowave_capture_summary"),
                        help="path of the ferrowave_capture_summary program")
    parser.add_argument("--size", type=int, default=MAX_BYTES, help="size of the generated capture in bytes")
    parser.add_argument("--repeat", type=int, default=3, help="runs of the fast tools (median is reported)")
    parser.add_argument("--tmpdir", default=None, help="folder for the generated capture")
    args = parser.parse_args()

    for tool in ("capinfos", "tshark"):
        if not shutil.which(tool):
            raise SystemExit("%s is not installed (Debian: apt-get install tshark wireshark-common)" % tool)
    if not os.access(args.summary, os.X_OK):
        raise SystemExit("no summary program at %s (build the ferrowave_capture_summary target)" % args.summary)
    if not os.access("/usr/bin/time", os.X_OK):
        raise SystemExit("/usr/bin/time is needed for peak memory (Debian: apt-get install time)")

    # A termination unwinds like an interrupt, so the generated file is removed either way.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    bodies = radiotap_records(FIXTURES)
    workdir = tempfile.mkdtemp(prefix="ferrowave-bench-", dir=args.tmpdir)
    try:
        capture = os.path.join(workdir, "bench.pcap")
        size, frames = generate(capture, args.size, bodies)
        print("capture: %d bytes (%.1f MiB), %d frames from %d test frames" % (size, size / 1048576.0, frames, len(bodies)))
        with open(capture, "rb") as f:  # same page-cache state for every tool
            while f.read(1 << 24):
                pass

        results = {}
        runs = {
            "ferrowave summary": ([args.summary, capture], args.repeat),
            "capinfos -c": (["capinfos", "-c", capture], args.repeat),
            "tshark -q -z io,phs": (["tshark", "-n", "-q", "-z", "io,phs", "-r", capture], 1),
        }
        outputs = {}
        for name, (argv, repeat) in runs.items():
            times, peaks = [], []
            for _ in range(repeat):
                seconds, rss, out = run_timed(argv)
                times.append(seconds)
                peaks.append(rss or 0)
                outputs[name] = out
            results[name] = (statistics.median(times), max(peaks))

        summary = json.loads(outputs["ferrowave summary"])
        if summary["frames"] != frames or summary["truncated"]:
            raise SystemExit("summary counted %d frames (truncated %s), expected %d" % (summary["frames"], summary["truncated"], frames))
        counted = subprocess.run(["capinfos", "-c", "-M", capture], stdout=subprocess.PIPE).stdout.decode()
        capinfos_frames = int(counted.split("Number of packets:")[1].split()[0])
        if capinfos_frames != frames:
            raise SystemExit("capinfos counted %d frames, expected %d" % (capinfos_frames, frames))

        base = results["ferrowave summary"][0]
        print("%-22s %10s %14s %14s" % ("tool", "seconds", "time / summary", "max RSS (MiB)"))
        for name, (seconds, rss) in results.items():
            print("%-22s %10.3f %14.2f %14.1f" % (name, seconds, seconds / base, rss / 1024.0))
        print("summary: %d beacons, %d networks; capinfos -c is %.2fx the summary's time"
              % (summary["beacons"], len(summary["ssidsHeard"]), results["capinfos -c"][0] / base))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
