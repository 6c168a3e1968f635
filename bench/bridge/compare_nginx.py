#!/usr/bin/env python3
"""The bridge's /health and /scan beside nginx, in one run, on loopback only.

nginx runs with one worker from a temporary configuration (not as a system service), serving
static files holding the very bytes the bridge answered, with keep-alive off so that it closes
every connection as the bridge does. Both are driven by the same closed-loop load generator at
1, 8 and 64 connections; the radio environment is the shipped demo (19 networks) and a generated
one of 1,000 networks, so that the cost of a larger scan shows.

    python3 bench/bridge/compare_nginx.py [--build build] [--seconds 5] [--networks 19,1000]
        [--baseline OTHER_BUILD] [--wrk]

--baseline runs a second build's bridge (an older commit, say) in the same run, beside the first,
so that a change is measured against what it replaces under the same load. --wrk adds, for every
server, wrk's figures at 64 connections (four threads, every connection closed after its answer).

Prints a table and writes the figures as JSON to --out (default: bridge-vs-nginx.json in the
temporary folder).
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=15):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def fetch(port, path):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", headers={"Host": f"127.0.0.1:{port}"})
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))  # never a proxy
    with opener.open(req, timeout=60) as r:
        return r.read()


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime, stime
    return ticks / os.sysconf("SC_CLK_TCK")


def cpu_of_tree(pid):
    # nginx's master plus its one worker
    total = cpu_seconds(pid)
    for child in open(f"/proc/{pid}/task/{pid}/children").read().split():
        total += cpu_seconds(int(child))
    return total


def write_environment(build, networks, path):
    if networks == 19:
        shutil.copy(os.path.join(SOURCE, "resources", "demo-environment.json"), path)
        return
    tool = os.path.join(build, "bin", "bench_bridge_environment")
    subprocess.run([tool, path, str(networks)], check=True)


def run_wrk(port, path, clients, seconds):
    wrk = shutil.which("wrk")
    if not wrk:
        sys.exit("wrk is not installed (Debian package wrk)")
    out = subprocess.run([wrk, f"-t{min(4, clients)}", f"-c{clients}", f"-d{max(1, round(seconds))}s", "--latency",
                          "-H", "Connection: close", f"http://127.0.0.1:{port}{path}"],
                         check=True, capture_output=True, text=True).stdout
    unit = {"us": 1e-3, "ms": 1.0, "s": 1e3}
    figures = {}
    for line in out.splitlines():
        words = line.split()
        if len(words) == 2 and words[0] == "99%":
            number = words[1].rstrip("usm")
            figures["p99_ms"] = float(number) * unit[words[1][len(number):]]
        elif line.startswith("Requests/sec:"):
            figures["rps"] = float(words[1])
        elif "Non-2xx" in line or "Socket errors" in line:
            figures.setdefault("errors", []).append(line.strip())
    return figures


def start_bridge(build, env_file, tmp):
    port = free_port()
    env = dict(os.environ, FERROWAVE_HOME=os.path.join(tmp, "home"), QT_QPA_PLATFORM="offscreen",
               VRN_BUILD8_ACCEPTANCE="1")
    os.makedirs(env["FERROWAVE_HOME"], exist_ok=True)
    proc = subprocess.Popen([os.path.join(build, "bin", "Ferrowave"), "--port", str(port), "--relay-port",
                             str(free_port()), "--wifi-environment", env_file], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_port(port):
        proc.kill()
        sys.exit("the bridge did not start")
    return proc, port


def start_nginx(tmp, files):
    nginx = shutil.which("nginx") or "/usr/sbin/nginx"
    root = os.path.join(tmp, "www")
    os.makedirs(root, exist_ok=True)
    for name, body in files.items():
        with open(os.path.join(root, name), "wb") as f:
            f.write(body)
    port = free_port()
    conf = os.path.join(tmp, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""
worker_processes 1;
daemon off;
master_process on;
pid {tmp}/nginx.pid;
error_log {tmp}/nginx-error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    keepalive_timeout 0;
    client_body_temp_path {tmp}/body;
    proxy_temp_path {tmp}/proxy;
    fastcgi_temp_path {tmp}/fastcgi;
    uwsgi_temp_path {tmp}/uwsgi;
    scgi_temp_path {tmp}/scgi;
    default_type application/json;
    server {{
        listen 127.0.0.1:{port};
        root {root};
    }}
}}
""")
    proc = subprocess.Popen([nginx, "-c", conf, "-p", tmp, "-e", os.path.join(tmp, "nginx-error.log")],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_port(port):
        proc.kill()
        sys.exit("nginx did not start")
    return proc, port


def load(build, port, path, clients, seconds, body_bytes, pid, tree):
    before = cpu_of_tree(pid) if tree else cpu_seconds(pid)
    out = subprocess.run([os.path.join(build, "bin", "bench_bridge_loadgen"), str(port), path, str(clients),
                          str(seconds), str(body_bytes)], check=True, capture_output=True, text=True).stdout
    used = (cpu_of_tree(pid) if tree else cpu_seconds(pid)) - before
    r = json.loads(out)
    r["server_cpu_us_per_request"] = round(used * 1e6 / r["requests"], 1) if r["requests"] else None
    return r


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=os.path.join(SOURCE, "build"))
    ap.add_argument("--seconds", type=float, default=5)
    ap.add_argument("--networks", default="19,1000")
    ap.add_argument("--clients", default="1,8,64")
    ap.add_argument("--out", default=None)
    ap.add_argument("--baseline", default=None, help="another build whose bridge runs in the same run")
    ap.add_argument("--wrk", action="store_true", help="also measure with wrk at 64 connections")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    clients = [int(c) for c in args.clients.split(",")]
    rows = []
    with tempfile.TemporaryDirectory(prefix="ferrowave-bench-") as tmp:
        os.chmod(tmp, 0o755)  # nginx's worker drops to an unprivileged user that must read the files
        for networks in [int(n) for n in args.networks.split(",")]:
            env_file = os.path.join(tmp, f"radio-{networks}.json")
            write_environment(build, networks, env_file)
            bridges = [("bridge", build)] + ([("baseline", os.path.abspath(args.baseline))] if args.baseline else [])
            started = []
            try:
                for name, where in bridges:
                    proc, port = start_bridge(where, env_file, tmp)
                    started.append((name, proc, port))
                bport = started[0][2]
                health = fetch(bport, "/health")
                scan = fetch(bport, "/scan")
                for name, _, port in started[1:]:
                    if fetch(port, "/scan") != scan:
                        print(f"note: {name}'s /scan answer differs from the bridge's", flush=True)
                nginx_dir = os.path.join(tmp, f"nginx-{networks}")
                os.makedirs(nginx_dir, exist_ok=True)
                nginx, nport = start_nginx(nginx_dir, {"health": health, "scan": scan})
                try:
                    paths = [("/health", len(health))] if networks == int(args.networks.split(",")[0]) else []
                    paths.append(("/scan", len(scan)))
                    for path, size in paths:
                        for c in clients:
                            n = load(build, nport, path, c, args.seconds, size, nginx.pid, True)
                            row = {"path": path, "networks": networks if path == "/scan" else None,
                                   "body_bytes": size, "clients": c, "nginx": n,
                                   "load_average": os.getloadavg()[0]}
                            line = (f"{path:8} {networks if path == '/scan' else '':>6} {size:>9} B {c:>3} conn | "
                                    f"nginx {n['rps']:>8.0f}/s p99 {n['p99_us'] / 1000:6.2f} ms "
                                    f"cpu {n['server_cpu_us_per_request']} us")
                            failures = [str(n["failures"])]
                            for name, proc, port in started:
                                b = load(build, port, path, c, args.seconds, size, proc.pid, False)
                                row[name] = b
                                row[f"{name}_ratio"] = round(b["rps"] / n["rps"], 2) if n["rps"] else None
                                row[f"{name}_p99_ratio"] = round(b["p99_us"] / n["p99_us"], 2) if n["p99_us"] else None
                                line += (f" | {name} {b['rps']:>8.0f}/s p99 {b['p99_us'] / 1000:6.2f} ms "
                                         f"cpu {b['server_cpu_us_per_request']} us "
                                         f"x{row[f'{name}_ratio']} p99 x{row[f'{name}_p99_ratio']}")
                                failures.append(str(b["failures"]))
                            row["ratio"] = row["bridge_ratio"]
                            rows.append(row)
                            print(line + f" | failures {'/'.join(failures)} | load {row['load_average']:.2f}",
                                  flush=True)
                        if args.wrk:
                            w = {"nginx": run_wrk(nport, path, 64, args.seconds)}
                            for name, _, port in started:
                                w[name] = run_wrk(port, path, 64, args.seconds)
                            rows.append({"path": path, "tool": "wrk", "clients": 64, **w,
                                         "load_average": os.getloadavg()[0]})
                            print(f"{path:8} wrk -t4 -c64 | " + " | ".join(
                                f"{k} {v.get('rps', 0):>8.0f}/s p99 {v.get('p99_ms', 0):6.2f} ms"
                                + (f" ({'; '.join(v['errors'])})" if v.get("errors") else "")
                                for k, v in w.items()) + f" | load {os.getloadavg()[0]:.2f}", flush=True)
                finally:
                    nginx.send_signal(signal.SIGQUIT)
                    nginx.wait(10)
            finally:
                for _, proc, _ in started:
                    proc.terminate()
                    proc.wait(10)
        out = args.out or os.path.join(tempfile.gettempdir(), "bridge-vs-nginx.json")
        with open(out, "w") as f:
            json.dump(rows, f, indent=1)
        print("figures written to", out)


if __name__ == "__main__":
    main()
