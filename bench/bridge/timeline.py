#!/usr/bin/env python3
"""Where each /health probe of bench_bridge_greedy waited, from the program's own timeline.

    python3 bench/bridge/timeline.py OUT_DIR [RUN=1] [--all] [--slow MS]

Reads OUT_DIR/probes-RUN.txt (the client's side) and OUT_DIR/timeline-RUN.txt (written by a
build with -DFERROWAVE_BRIDGE_TIMING=ON), both on the monotonic clock. For every probe it finds
the program's connection by the probe's port and gives its stages in milliseconds:

    connect->accept   waiting in the kernel's accept queue (the reader not accepting)
    accept->complete  the request read
    complete->take    handed to the pool until a pool thread picks it up
    handler           the route's own time (for /health: building and writing the answer)
    close             the reason the program gave

Probes slower than --slow (default 500 ms) or not answered are listed with what the program did
while they waited: reader turns and sweeps over a millisecond, malloc_trim calls, scan builds,
the listener's pauses, threads started, connections dropped. A summary at the end adds up, for
the slow probes, which stage held them.
"""
import argparse
import collections
import os
import sys


def read_timeline(path):
    events = []
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split(" ", 6)
            if len(parts) < 7:
                continue
            start, dur, tid, what, conn, value, detail = parts
            events.append({
                "start": int(start), "dur": int(dur), "end": int(start) + int(dur), "tid": int(tid),
                "what": what, "conn": int(conn), "value": int(value), "detail": detail,
            })
    events.sort(key=lambda e: e["start"])
    return events


def read_probes(path):
    probes, marks = [], {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if parts[0] == "probe":
                probes.append({"start": int(parts[1]), "end": int(parts[2]), "port": int(parts[3]),
                               "ok": parts[4] == "1"})
            else:
                marks[parts[0]] = int(parts[1])
    return probes, marks


NOTABLE = {"trim", "scan-build", "accept-pause", "accept-resume", "thread-start", "thread-end"}


def notable(e):
    if e["what"] in NOTABLE:
        return True
    if e["what"] in ("turn", "sweep") and e["dur"] >= 1000:
        return True
    if e["what"] == "close" and e["detail"] not in ("done", "answered-by-pool"):
        return True
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("dir")
    ap.add_argument("run", nargs="?", default="1")
    ap.add_argument("--all", action="store_true", help="list every probe, not only the slow ones")
    ap.add_argument("--slow", type=float, default=500.0, help="a probe slower than this (ms) is listed")
    args = ap.parse_args()
    probes, marks = read_probes(os.path.join(args.dir, f"probes-{args.run}.txt"))
    events = read_timeline(os.path.join(args.dir, f"timeline-{args.run}.txt"))
    if not events:
        sys.exit("no timeline: run a build configured with -DFERROWAVE_BRIDGE_TIMING=ON")
    t0 = marks.get("greedy-start", events[0]["start"])

    by_conn = collections.defaultdict(list)
    accepts = collections.defaultdict(list)  # port -> accept events from 127.0.0.1
    for e in events:
        if e["conn"]:
            by_conn[e["conn"]].append(e)
        if e["what"] == "accept" and e["detail"] == "127.0.0.1":
            accepts[e["value"]].append(e)

    def ms(us):
        return us / 1000.0

    held = collections.Counter()
    slow_count = 0
    for p in probes:
        took = ms(p["end"] - p["start"])
        acc = [a for a in accepts.get(p["port"], []) if p["start"] - 1000 <= a["start"] <= p["end"] + 30_000_000]
        stages = {}
        why = "never accepted"
        if acc:
            a = acc[0]
            chain = {e["what"]: e for e in by_conn[a["conn"]]}
            stages["connect->accept"] = ms(a["start"] - p["start"])
            if "complete" in chain:
                stages["accept->complete"] = ms(chain["complete"]["start"] - a["start"])
            if "take" in chain:
                stages["complete->take"] = ms(chain["take"]["dur"])
            if "handler" in chain:
                stages["handler"] = ms(chain["handler"]["dur"])
            why = chain["close"]["detail"] if "close" in chain else "not closed"
        slow = (not p["ok"]) or took > args.slow
        if slow:
            slow_count += 1
            if why not in ("answered-by-pool", "done", "never accepted", "not closed"):
                held[f"closed without an answer ({why})"] += 1
            elif stages:
                worst = max(stages, key=stages.get)
                held[worst] += 1
            else:
                held["never accepted"] += 1
        if not (slow or args.all):
            continue
        text = "  ".join(f"{k} {v:8.1f}" for k, v in stages.items())
        print(f"probe at {ms(p['start'] - t0):9.1f} ms  took {took:7.1f} ms  {'ok  ' if p['ok'] else 'LATE'}  {text}  [{why}]")
        if slow:
            window_end = max(p["end"], acc[0]["start"] if acc else p["end"])
            for e in events:
                if e["end"] < p["start"] or e["start"] > window_end or not notable(e):
                    continue
                print(f"      {ms(e['start'] - t0):9.1f} ms +{ms(e['dur']):8.1f} ms  thread {e['tid']}  {e['what']:<13} "
                      f"conn {e['conn']:<5} {e['value']:<9} {e['detail']}")

    answered = sum(p["ok"] for p in probes)
    print(f"\nanswered within 1 s: {answered} of {len(probes)}; slow or unanswered: {slow_count}")
    for stage, n in held.most_common():
        print(f"  held longest in {stage}: {n}")
    trims = [e for e in events if e["what"] == "trim"]
    if trims:
        print(f"malloc_trim calls {len(trims)}, longest {ms(max(e['dur'] for e in trims)):.1f} ms, "
              f"total {ms(sum(e['dur'] for e in trims)):.1f} ms")
    builds = [e for e in events if e["what"] == "scan-build"]
    if builds:
        print(f"scan builds {len(builds)}, longest {ms(max(e['dur'] for e in builds)):.1f} ms, "
              f"total {ms(sum(e['dur'] for e in builds)):.1f} ms")
    turns = [e for e in events if e["what"] == "turn"]
    if turns:
        print(f"reader turns over 0.5 ms: {len(turns)}, longest {ms(max(e['dur'] for e in turns)):.1f} ms")
    pauses = [e for e in events if e["what"] == "accept-pause"]
    print(f"listener paused {len(pauses)} times (every slot taken or out of descriptors)")


if __name__ == "__main__":
    main()
