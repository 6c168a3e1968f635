#!/usr/bin/env python3
"""Runs the file-guard benchmark beside what a user would otherwise reach for.

For environments of 10, 1,000 and 100,000 networks (about 6 KB, 600 KB and 60 MB, the same
shape as bench_files builds) it prints, in one run:

  - bench_files: parseJson (nesting bound first), nlohmann's parse alone, the regular-file
    reader and an ifstream read
  - python3's json.loads on the same text, and `cat FILE > /dev/null`

Not part of ctest: run it by hand, e.g.

  bench/files/compare_json.py --bench build/bin/bench_files
"""
import argparse
import json
import os
import subprocess
import tempfile
import time

SIZES = (10, 1000, 100000)


def environment_text(networks):
    parts = []
    for i in range(networks):
        bssid = "02:00:00:%02x:%02x:%02x" % ((i >> 16) & 0xFF, (i >> 8) & 0xFF, i & 0xFF)
        parts.append('{"bssid": "%s", "ssid": "net%d", "rssi": -60, "noise": -92, '
                     '"channel": {"number": 36, "band": 2, "width": 3}, "informationElements": "%s", '
                     '"beaconInterval": 100, "phyModes": [4, 5, 6], "securities": [4, 11]}' % (bssid, i, "a" * 400))
    return ('{"interface": {"name": "wlan0", "powerOn": true, "bssid": "02:00:00:00:00:00"}, "networks": ['
            + ",".join(parts) + "]}")


def best_of(runs, work):
    best = None
    for _ in range(runs):
        start = time.perf_counter()
        work()
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best * 1e6


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", required=True, help="path of bench_files")
    args = parser.parse_args()

    out = subprocess.run([args.bench, "--benchmark_filter=Parse|Read", "--benchmark_format=json",
                          "--benchmark_min_time=0.2"], check=True, capture_output=True, text=True).stdout
    ours = {b["name"]: b["real_time"] for b in json.loads(out)["benchmarks"]}

    print("%-10s %12s %14s %14s %14s %14s %14s %14s" % ("networks", "bytes", "parseJson us", "nlohmann us",
                                                        "python us", "reader us", "ifstream us", "cat us"))
    with tempfile.TemporaryDirectory() as folder:
        for n in SIZES:
            text = environment_text(n)
            path = os.path.join(folder, "environment.json")
            with open(path, "w") as f:
                f.write(text)
            runs = 3 if n >= 100000 else 20
            python = best_of(runs, lambda: json.loads(text))
            cat = best_of(runs, lambda: subprocess.run(["cat", path], stdout=subprocess.DEVNULL, check=True))
            print("%-10d %12d %14.0f %14.0f %14.0f %14.0f %14.0f %14.0f" % (
                n, len(text), ours["BM_ParseWithNestingBound/%d" % n], ours["BM_ParseWithoutBound/%d" % n], python,
                ours["BM_ReadRegularFile/%d" % n], ours["BM_ReadWithIfstream/%d" % n], cat))


if __name__ == "__main__":
    main()
