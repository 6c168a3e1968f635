#!/usr/bin/env python3
"""Times the capture summary side by side with capinfos on captures of several sizes.

Builds classic pcap files (link type 127, radiotap) of each size asked for (50, 200 and 800 MiB
by default) by repeating the radiotap frames of the test captures, and on each file runs

  - ferrowave_capture_summary <file>      (the capture core's whole summary as JSON)
  - capinfos -c -M <file>                 (packet count only, exact numbers)
  - tshark -q -z io,phs -r <file>         (full dissection; only with --tshark, it is slow)

in the same run, and prints wall time, the ratio to the summary and the peak memory (max RSS)
of each. Before that it times the start-up: the summary of an empty capture (the file header
only) and of a small capture that names vendors, beside capinfos on the same files. Generated
files are always removed. Not part of ctest: run it by hand, e.g.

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
MIB = 1048576
PCAP_HEADER = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 127)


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
    records = []
    for i, body in enumerate(bodies):
        records.append(struct.pack("<IIII", 1700000000 + i, i, len(body), len(body)) + body)
    chunk = b"".join(records)
    frames = 0
    with open(path, "wb") as out:
        out.write(PCAP_HEADER)
        written = len(PCAP_HEADER)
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


def run_measured(argv):
    """Runs argv under /usr/bin/time; returns (seconds, max RSS in KiB, stdout). A small C program
    starts each tool, so its peak is the tool's own and not that of this Python process."""
    fd, report = tempfile.mkstemp(prefix="ferrowave-time-")
    os.close(fd)
    try:
        start = time.perf_counter()
        proc = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + argv,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        elapsed = time.perf_counter() - start
        if proc.returncode != 0:
            sys.stderr.write(proc.stderr.decode(errors="replace")[-2000:])
            raise SystemExit("%s failed with status %d" % (argv[0], proc.returncode))
        rss = int(open(report).read().split()[-1])
    finally:
        os.remove(report)
    return elapsed, rss, proc.stdout.decode(errors="replace")


def median_run(argv, repeat):
    """Median wall time and largest peak memory (KiB) of `repeat` runs, and the last output."""
    times, peaks, out = [], [], ""
    for _ in range(repeat):
        seconds, rss, out = run_measured(argv)
        times.append(seconds)
        peaks.append(rss)
    return statistics.median(times), max(peaks), out


def warm(path):
    """Reads the file once, so every tool starts with the same page-cache state."""
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


def capinfos_frames(path):
    counted = subprocess.run(["capinfos", "-c", "-M", path], stdout=subprocess.PIPE).stdout.decode()
    return int(counted.split("Number of packets:")[1].split()[0])


def start_up(args, workdir, bodies):
    """Times the summary and capinfos on an empty capture and on one small test capture."""
    empty = os.path.join(workdir, "empty.pcap")
    with open(empty, "wb") as f:
        f.write(PCAP_HEADER)
    small = os.path.join(workdir, "small.pcap")
    small_size, _ = generate(small, 64 * 1024, bodies)
    print("start-up, median of %d runs:" % args.startup_repeat)
    print("%-42s %10s %14s" % ("run", "ms", "max RSS (MiB)"))
    for label, path in (("empty capture (24 bytes)", empty), ("small capture (%d KiB)" % (small_size // 1024), small)):
        summary = median_run([args.summary, path], args.startup_repeat)
        capinfos = median_run(["capinfos", "-c", "-M", path], args.startup_repeat)
        if label.startswith("small") and not any(n["vendor"] for n in json.loads(summary[2])["ssidsHeard"]):
            raise SystemExit("the small capture named no vendor: the vendor table was not read")
        print("%-42s %10.2f %14.1f" % ("summary, " + label, summary[0] * 1000, summary[1] / 1024.0))
        print("%-42s %10.2f %14.1f" % ("capinfos -c -M, " + label, capinfos[0] * 1000, capinfos[1] / 1024.0))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--summary", default=os.path.join(REPO, "build", "bin", "ferrowave_capture_summary"),
                        help="path of the ferrowave_capture_summary program")
    parser.add_argument("--sizes", default="50,200,800", help="sizes of the generated captures in MiB, comma-separated")
    parser.add_argument("--repeat", type=int, default=3, help="runs of each tool per size (median is reported)")
    parser.add_argument("--startup-repeat", type=int, default=21, help="runs of each start-up case")
    parser.add_argument("--tshark", action="store_true", help="also run tshark's full dissection (slow)")
    parser.add_argument("--tmpdir", default=None, help="folder for the generated captures")
    args = parser.parse_args()

    tools = ["capinfos"] + (["tshark"] if args.tshark else [])
    for tool in tools:
        if not shutil.which(tool):
            raise SystemExit("%s is not installed (Debian: apt-get install tshark wireshark-common)" % tool)
    if not os.access("/usr/bin/time", os.X_OK):
        raise SystemExit("/usr/bin/time is needed for peak memory (Debian: apt-get install time)")
    if not os.access(args.summary, os.X_OK):
        raise SystemExit("no summary program at %s (build the ferrowave_capture_summary target)" % args.summary)
    sizes = [int(s) for s in args.sizes.split(",") if s.strip()]

    # A termination unwinds like an interrupt, so the generated files are removed either way.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    bodies = radiotap_records(FIXTURES)
    workdir = tempfile.mkdtemp(prefix="ferrowave-bench-", dir=args.tmpdir)
    try:
        start_up(args, workdir, bodies)
        print()
        print("%-10s %-22s %10s %12s %14s %10s" % ("size", "tool", "seconds", "MiB/s", "summary speed", "max RSS"))
        print("%-10s %-22s %10s %12s %14s %10s" % ("", "", "", "", "vs this tool", "(MiB)"))
        for size_mib in sizes:
            capture = os.path.join(workdir, "bench-%d.pcap" % size_mib)
            size, frames = generate(capture, size_mib * MIB, bodies)
            warm(capture)
            runs = {
                "ferrowave summary": [args.summary, capture],
                "capinfos -c -M": ["capinfos", "-c", "-M", capture],
            }
            if args.tshark:
                runs["tshark -q -z io,phs"] = ["tshark", "-n", "-q", "-z", "io,phs", "-r", capture]
            results, outputs = {}, {}
            for name, argv in runs.items():
                seconds, rss, out = median_run(argv, 1 if name.startswith("tshark") else args.repeat)
                results[name] = (seconds, rss)
                outputs[name] = out

            summary = json.loads(outputs["ferrowave summary"])
            if summary["frames"] != frames or summary["truncated"]:
                raise SystemExit("summary counted %d frames (truncated %s), expected %d"
                                 % (summary["frames"], summary["truncated"], frames))
            if capinfos_frames(capture) != frames:
                raise SystemExit("capinfos did not count %d frames" % frames)

            base = results["ferrowave summary"][0]
            for name, (seconds, rss) in results.items():
                print("%-10s %-22s %10.3f %12.0f %14.2f %10.1f"
                      % ("%d MiB" % size_mib, name, seconds, size / MIB / seconds, seconds / base, rss / 1024.0))
            print("%-10s %d frames, %d beacons, %d networks" % ("", frames, summary["beacons"], len(summary["ssidsHeard"])))
            os.remove(capture)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
