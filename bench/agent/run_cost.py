#!/usr/bin/env python3
"""What one `vrn-tessaly-mac run` costs: peak resident memory and CPU time of the agent itself,
beside curl posting the same kind of sample to the same service by hand.

Everything stays on 127.0.0.1: the fake monitoring service (tests/peers), a small HTTP server for
the HTTP targets and the speed test, and every other outside target of the agent pointed at
loopback. The probes that would start child processes (ping, ip) are pointed at a path that does
not exist and the name lookup at a closed port, so what is measured is the agent's own work and
no probe's wait; the wait for the lookup's time-out shows in the wall time only.

For queues of 0, 288 (a day of five-minute samples) and 2,016 (a week) it runs the agent with
  - the test authority alone as its CA file,
  - the system's hashed certificate folder plus the test authority (what a real start uses:
    issuers are looked up one at a time), and
  - the system's whole bundle file plus the test authority (parsed whole at the first request),
and prints wall time, CPU (user + system) and peak RSS of the agent, next to curl's for one
upload of a sample, and the same for `selftest`, which does nothing but start. Goals: peak below
20 MB, an ordinary run (test CA) at most curl's CPU and `selftest` at most half of it.

With --instructions it also counts the instructions (valgrind's callgrind, the dynamic loader
included) of one `selftest`, one ordinary run (test CA, empty queue) and one curl post: counts do
not depend on the machine's load, unlike CPU times.

Not part of ctest: run it by hand, e.g.

  bench/agent/run_cost.py --agent build/bin/vrn-tessaly-mac

Each start goes through bench_agent_spawn_usage (built beside the agent), which reports the
child's own peak and CPU: a child forked straight from Python would report the interpreter's
copy as its peak.
"""
import argparse
import http.server
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SERVICE = os.path.join(ROOT, "tests", "peers", "fake_monitoring_service.py")
QUEUE_SIZES = (0, 288, 2016)
RUNS = 5
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
SYSTEM_FOLDER = "/etc/ssl/certs"
SPAWN = None
PROFILES = None
DETAIL = {}  # command -> [(user ms, system ms, minor faults)]


class Loopback(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def reply(self, body):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        size = 1000
        if self.path.startswith("/__down"):
            size = int(self.path.split("bytes=", 1)[1]) if "bytes=" in self.path else 0
        self.reply(b"x" * size)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(length)
        self.reply(b"ok")


def sample(t):
    return {"sample": {"schema": "wlanpi-v1", "timestamp": t, "associated": True, "signal_dbm": -58,
                       "tx_rate_mbps": 573.5, "frequency_mhz": 5180, "channel": 36, "bssid": "aa:bb:cc:00:11:22",
                       "gateway": {"sent": 20, "received": 20, "rtt_ms": 2.1, "jitter_ms": 0.3, "target": "192.168.1.1"},
                       "internet": {"sent": 20, "received": 20, "rtt_ms": 11.0, "jitter_ms": 1.2, "target": "1.1.1.1"},
                       "dns_lookup_ms": 12.5,
                       "http_loads": [{"id": "t1", "url": "https://www.example.com/", "ms": 120.0}]},
            "status": {"agent_version": "mac-0.5.0", "interface": "wlan0", "gateway_ip": "192.168.1.1",
                       "network_name": "Lab"}}


def measure(argv, env, label=None):
    """(wall seconds, CPU milliseconds, peak RSS in MB, exit status, output) of one child."""
    start = time.perf_counter()
    proc = subprocess.run([SPAWN] + argv, env=env, capture_output=True)
    wall = time.perf_counter() - start
    lines = proc.stderr.decode(errors="replace").strip().splitlines()
    usage = json.loads(lines[-1])
    out = proc.stdout.decode(errors="replace").strip()
    DETAIL.setdefault(label or os.path.basename(argv[0]) + " " + argv[1], []).append((usage.get("userMs", 0.0), usage["cpuMs"] - usage.get("userMs", 0.0),
                                                          usage.get("minorFaults", 0)))
    return wall, usage["cpuMs"], usage["maxRssKb"] / 1024.0, proc.returncode, out


def instructions(argv, env, name):
    """Instructions one child executes from its first to its last (callgrind's Ir total); the
    profile is kept in --profiles as NAME.callgrind when that folder is given."""
    with tempfile.NamedTemporaryFile(prefix="ferrowave-cg-") as out:
        proc = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out.name] + argv,
                              env=env, capture_output=True)
        if proc.returncode != 0:
            raise SystemExit("callgrind failed: %s" % proc.stderr.decode(errors="replace")[-2000:])
        if PROFILES:
            shutil.copy(out.name, os.path.join(PROFILES, name + ".callgrind"))
            # And the system calls of one more start, every thread and child counted.
            subprocess.run(["strace", "-f", "-c", "-o", os.path.join(PROFILES, name + ".syscalls")] + argv, env=env,
                           capture_output=True)
        for line in open(out.name):
            if line.startswith("totals:") or line.startswith("summary:"):
                return int(line.split()[1])
    raise SystemExit("callgrind wrote no total")


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def main():
    global SPAWN, PROFILES, RUNS
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--agent", default=os.path.join(ROOT, "build", "bin", "vrn-tessaly-mac"))
    parser.add_argument("--spawn", help="bench_agent_spawn_usage (default: beside the agent)")
    parser.add_argument("--instructions", action="store_true",
                        help="also count instructions with valgrind's callgrind (selftest, one run, curl)")
    parser.add_argument("--profiles", help="folder to keep the callgrind profiles of --instructions in")
    parser.add_argument("--before", help="another build of the agent to measure beside it (selftest and the test CA case)")
    parser.add_argument("--runs", type=int, default=RUNS, help="starts per case (median taken; default %d)" % RUNS)
    parser.add_argument("--runs-only", action="store_true", help="only the test CA case with an empty queue")
    args = parser.parse_args()
    agent = os.path.abspath(args.agent)
    RUNS = args.runs
    PROFILES = os.path.abspath(args.profiles) if args.profiles else None
    SPAWN = os.path.abspath(args.spawn or os.path.join(os.path.dirname(agent), "bench_agent_spawn_usage"))

    work = tempfile.mkdtemp(prefix="ferrowave-agent-bench-")
    service = None
    try:
        port_file = os.path.join(work, "port")
        service = subprocess.Popen([sys.executable, SERVICE, "--tls-dir", os.path.join(work, "tls"),
                                    "--port-file", port_file, "--token", "bench-token"],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(600):
            if os.path.exists(port_file):
                break
            time.sleep(0.05)
        base = "https://127.0.0.1:" + open(port_file).read().strip()
        ca = os.path.join(work, "tls", "ca.pem")
        bundle = os.path.join(work, "bundle.pem")
        with open(bundle, "w") as out:
            if os.path.exists(SYSTEM_BUNDLE):
                out.write(open(SYSTEM_BUNDLE).read())
            out.write(open(ca).read())
        # The system's hashed folder with the test authority added: what a real start looks up.
        folder = os.path.join(work, "certs")
        os.makedirs(folder)
        if os.path.isdir(SYSTEM_FOLDER):
            for name in os.listdir(SYSTEM_FOLDER):
                os.symlink(os.path.join(SYSTEM_FOLDER, name), os.path.join(folder, name))
        subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", ca], check=True,
                                      capture_output=True, text=True).stdout.strip()
        index = 0
        while os.path.lexists(os.path.join(folder, "%s.%d" % (subject_hash, index))):
            index += 1
        shutil.copy(ca, os.path.join(folder, "%s.%d" % (subject_hash, index)))

        loopback = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Loopback)
        threading.Thread(target=loopback.serve_forever, daemon=True).start()
        loop = "http://127.0.0.1:%d" % loopback.server_address[1]

        radio = os.path.join(work, "radio.json")
        with open(radio, "w") as f:
            json.dump({"interface": {"name": "wlan0", "powerOn": True, "bssid": "AA:BB:CC:00:11:22", "ssid": "Lab",
                                     "rssi": -58, "noise": -95, "txRateMbps": 573.5, "activePhyMode": 6, "security": 4,
                                     "channel": {"number": 36, "band": 2, "width": 3}}, "networks": []}, f)
        route = os.path.join(work, "route")
        with open(route, "w") as f:
            f.write("Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                    "wlan0\t00000000\t0200007F\t0003\t0\t0\t600\t00000000\t0\t0\t0\n")
        behaviour = os.path.join(work, "behaviour.json")

        print("vrn-tessaly-mac run, median of %d runs each (CPU and peak RSS of the agent process)" % RUNS)
        print("%-22s %7s %10s %9s %9s  %s" % ("case", "queue", "wall ms", "CPU ms", "RSS MB", "outcome"))
        builds = [("", agent)] + ([("before: ", os.path.abspath(args.before))] if args.before else [])
        for prefix, program in builds:
            walls, cpus, rss = [], [], []
            for _ in range(RUNS):
                wall, cpu, peak, code, out = measure([program, "selftest"], os.environ, prefix + "selftest")
                if code != 0:
                    raise SystemExit("selftest failed: %s" % out)
                walls.append(wall * 1000)
                cpus.append(cpu)
                rss.append(peak)
            print("%-22s %7s %10.1f %9.1f %9.1f  %s" % (prefix + "selftest", "-", median(walls), median(cpus), max(rss),
                                                        out))
        counted = {}
        cases = (("test CA only", ca), ("system folder + CA", folder), ("system bundle + CA", bundle))
        for label, cafile in cases[:1] if args.runs_only else cases:
            settings = os.path.join(work, "settings-%d.json" % len(label))
            with open(settings, "w") as f:
                json.dump({"wifiEnvironment": radio, "procNetRoute": route, "ipTool": "/nonexistent/ip",
                           "pingTool": "/nonexistent/ping", "internetTargets": ["127.0.0.3", "127.0.0.4"],
                           "dnsName": "timing.example", "dnsServers": ["127.0.0.1:9"], "dnsTimeoutMs": 200,
                           "speedBase": loop, "loadTimeoutMs": 2000, "caFile": cafile}, f)
            for prefix, program, size in [("", agent, n) for n in ((0,) if args.runs_only else QUEUE_SIZES)] + \
                    [(p, b, 0) for p, b in builds[1:] if cafile == ca]:
                walls, cpus, rss, outs = [], [], [], []
                for _ in range(RUNS):
                    home = tempfile.mkdtemp(dir=work)
                    folder = os.path.join(home, ".config", "vrn-tessaly-mac")
                    os.makedirs(folder, mode=0o700)
                    with open(os.path.join(folder, "config.json"), "w") as f:
                        json.dump({"apiBase": base, "token": "bench-token", "lastSpeedAt": 0}, f)
                    now = int(time.time() * 1000)
                    with open(os.path.join(folder, "queue.json"), "w") as f:
                        json.dump([sample(now - 300_000 * (i + 1)) for i in range(size)], f)
                    with open(behaviour, "w") as f:
                        json.dump({"targetList": [{"id": "a", "url": loop + "/a"}, {"id": "b", "url": loop + "/b"}]}, f)
                    env = dict(os.environ, FERROWAVE_HOME=home, FERROWAVE_AGENT_SETTINGS=settings)
                    if args.instructions and cafile == ca and size == 0 and prefix + "run" not in counted:
                        counted[prefix + "run"] = instructions([program, "run"], env, prefix.strip(": ") + "run")
                        shutil.rmtree(home, ignore_errors=True)
                        continue
                    wall, cpu, peak, code, out = measure([program, "run"], env, "%srun, %s, queue %d" % (prefix, label, size))
                    if code != 0:
                        raise SystemExit("the agent failed: %s" % out)
                    walls.append(wall * 1000)
                    cpus.append(cpu)
                    rss.append(peak)
                    outs.append(out)
                    shutil.rmtree(home, ignore_errors=True)
                print("%-22s %7d %10.1f %9.1f %9.1f  %s" % (prefix + label, size, median(walls), median(cpus), max(rss),
                                                            outs[-1]))

        # The tool a person would otherwise reach for: curl posting one sample by hand.
        body = os.path.join(work, "body.json")
        with open(body, "w") as f:
            one = sample(int(time.time() * 1000))
            json.dump({"samples": [one["sample"]], "status": one["status"]}, f)
        for label, cafile in (("curl, test CA only", ca), ("curl, bundle + CA", bundle)):
            walls, cpus, rss = [], [], []
            post = [shutil.which("curl"), "-s", "-o", "/dev/null", "--noproxy", "*", "--cacert", cafile, "-H",
                    "Authorization: Bearer bench-token", "-H", "Content-Type: application/json", "--data-binary",
                    "@" + body, base + "/monitor/ingest"]
            if args.instructions and cafile == ca:
                counted["curl"] = instructions(post, os.environ, "curl")
            for _ in range(RUNS):
                wall, cpu, peak, code, _ = measure(post, os.environ, label)
                walls.append(wall * 1000)
                cpus.append(cpu)
                rss.append(peak)
            print("%-22s %7s %10.1f %9.1f %9.1f  %s" % (label, "1 post", median(walls), median(cpus), max(rss), "-"))
        print("user / system CPU ms and minor page faults (medians):")
        for command, rows in DETAIL.items():
            print("  %-28s user %6.1f  system %6.1f  faults %6d" % (command, median([r[0] for r in rows]),
                                                                   median([r[1] for r in rows]), median([r[2] for r in rows])))
        if args.instructions:
            print("instructions (callgrind, dynamic loader included), against curl's post (test CA, %d):"
                  % counted["curl"])
            for prefix, program in builds:
                counted[prefix + "selftest"] = instructions([program, "selftest"], os.environ,
                                                            prefix.strip(": ") + "selftest")
                for what in ("selftest", "run"):
                    n = counted[prefix + what]
                    print("  %-28s %11d  %.2fx" % (prefix + what + ("" if what == "selftest" else " (test CA, empty queue)"),
                                                   n, n / counted["curl"]))
        loopback.shutdown()
    finally:
        if service is not None:
            service.kill()
            service.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
