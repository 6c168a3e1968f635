#!/usr/bin/env python3
"""A stand-in for the monitoring service's HTTPS API, for tests and benchmarks on 127.0.0.1.

Routes: POST monitor/pair, GET monitor/http-targets, POST monitor/ingest, GET monitor/logs/pending,
POST monitor/logs/<id>, GET monitor/environment/pending, POST monitor/environment (under an optional
path prefix). It listens only on loopback.

  --tls-dir DIR     certificate folder; a throw-away authority ("ca.pem") and a server
                    certificate for 127.0.0.1/localhost are made there with openssl when absent
  --port N          0 (default) picks a free port; the chosen one is printed as the first line
                    "listening https://127.0.0.1:PORT" and written to --port-file when given
  --token T         the token issued on pairing and required on every other route (401 otherwise)
  --behaviour FILE  JSON read again whenever it changes (see below)
  --record FILE     one JSON line per request: method, path, headers, body, what was answered
  --rate-limit N    more than N ingests in any 60 s of wall time are answered 429 (0: off)
  --close           close each connection after its answer (kept open by default)

Behaviour file: an object keyed by route ("pair", "targets", "ingest", "logs-pending",
"logs-upload", "env-pending", "env-upload"), each an answer script:
  {"status": 201, "json": {...} | "body": "raw text", "notJson": true, "bodyBytes": N,
   "headers": {"Location": "..."}, "delayMs": 500, "hang": true, "closeWithoutAnswer": true,
   "sequence": [script, ...]}
"bodyBytes" answers N bytes of filler in place of the body; "headers" are added to the answer.
"sequence" gives the first requests of that route (counted from the moment the file was last
read) their own scripts; later ones use the route's other members. A scripted "status" replaces the
service's own handling (nothing is stored); "closeWithoutAnswer" without one still stores the
samples: the answer is lost after the service accepted them.
Top-level "ingestUrl" replaces the ingest URL that pairing answers, "targetList" is the list of
HTTP targets, "logRequest" the pending log request (null: none), "envRequest" the pending
remote-scan request (null: none). Environment uploads are answered 202.

The ingest store keeps each sample timestamp once: a sample sent again is answered as accepted
and counted under "duplicates" in the record, never stored twice.
"""
import argparse
import json
import os
import socket
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROUTES = ("pair", "targets", "ingest", "logs-pending", "logs-upload", "env-pending", "env-upload")


def make_certificates(folder):
    ca_key, ca_pem = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, pem = os.path.join(folder, "server.key"), os.path.join(folder, "server.pem")
    if all(os.path.exists(p) for p in (ca_pem, key, pem)):
        return pem, key
    os.makedirs(folder, exist_ok=True)
    run = lambda *a: subprocess.run(["openssl", *a], check=True, capture_output=True, timeout=60)
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", ca_key, "-out", ca_pem, "-days", "2", "-subj", "/CN=Ferrowave test authority",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    csr = os.path.join(folder, "server.csr")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    ext = os.path.join(folder, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", pem, "-days", "2", "-extfile", ext)
    return pem, key


class State:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.behaviour = {}
        self.behaviour_stamp = None
        self.counts = {r: 0 for r in ROUTES}
        self.stored = {}  # sample timestamp -> sample
        self.ingest_times = []
        self.port = 0

    def reload(self):
        path = self.args.behaviour
        if not path:
            return
        try:
            st = os.stat(path)
            stamp = (st.st_mtime_ns, st.st_size, st.st_ino)
        except OSError:
            stamp = None
        if stamp == self.behaviour_stamp:
            return
        self.behaviour_stamp = stamp
        try:
            with open(path) as f:
                self.behaviour = json.load(f) if stamp else {}
        except (OSError, ValueError):
            self.behaviour = {}
        self.counts = {r: 0 for r in ROUTES}

    def script_for(self, route):
        with self.lock:
            self.reload()
            base = dict(self.behaviour.get(route) or {})
            n = self.counts[route]
            self.counts[route] = n + 1
            sequence = base.pop("sequence", None) or []
            if n < len(sequence):
                return dict(sequence[n])
            return base

    def record(self, entry):
        if not self.args.record:
            return
        with self.lock:
            with open(self.args.record, "a") as f:
                f.write(json.dumps(entry, sort_keys=True) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeMonitoring/1"
    disable_nagle_algorithm = True

    def log_message(self, *a):
        pass

    def do_GET(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def route(self, path):
        prefix = self.server.state.args.prefix.strip("/")
        p = path.split("?", 1)[0].lstrip("/")
        if prefix:
            if not p.startswith(prefix + "/"):
                return None, None
            p = p[len(prefix) + 1:]
        if p == "monitor/pair" and self.command == "POST":
            return "pair", None
        if p == "monitor/http-targets" and self.command == "GET":
            return "targets", None
        if p == "monitor/ingest" and self.command == "POST":
            return "ingest", None
        if p == "monitor/logs/pending" and self.command == "GET":
            return "logs-pending", None
        if p.startswith("monitor/logs/") and self.command == "POST":
            return "logs-upload", p[len("monitor/logs/"):]
        if p == "monitor/environment/pending" and self.command == "GET":
            return "env-pending", None
        if p == "monitor/environment" and self.command == "POST":
            return "env-upload", None
        return None, None

    def handle_any(self):
        state = self.server.state
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        route, extra = self.route(self.path)
        entry = {
            "method": self.command,
            "path": self.path,
            "route": route,
            "headers": {k.lower(): v for k, v in self.headers.items()},
            "bodyBytes": len(body),
            "at": time.time(),
            # Which of the client's connections carried the request, to see that it keeps one.
            "connection": self.client_address[1],
        }
        if route == "logs-upload":
            entry["body"] = None
        else:
            entry["body"] = body.decode("utf-8", "replace")
        if route is None:
            entry["answered"] = 404
            state.record(entry)
            return self.answer(404, {"error": "not found"})
        script = state.script_for(route)
        if "status" in script:
            # A scripted answer replaces the service's own handling: nothing is stored.
            status = script["status"]
            payload = script.get("json", {"error": "scripted"} if status >= 400 else {})
        else:
            status, payload = self.default_answer(route, extra, body, entry)
            payload = script.get("json", payload)
        raw = None
        if "body" in script:
            raw = script["body"].encode()
        if script.get("notJson"):
            raw = b"<html>this is not JSON</html>"
        if "bodyBytes" in script:
            raw = b"x" * script["bodyBytes"]
        if script.get("delayMs"):
            time.sleep(script["delayMs"] / 1000.0)
        if script.get("hang"):
            entry["answered"] = "hang"
            state.record(entry)
            time.sleep(3600)
            return
        if script.get("closeWithoutAnswer"):
            entry["answered"] = "closed"
            state.record(entry)
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        entry["answered"] = status
        state.record(entry)
        self.answer(status, payload, raw, script.get("headers") or {})

    def default_answer(self, route, extra, body, entry):
        state = self.server.state
        args = state.args
        if route == "pair":
            try:
                request = json.loads(body)
            except ValueError:
                return 400, {"error": "not JSON"}
            if self.headers.get("Authorization"):
                return 400, {"error": "pairing carries no token"}
            ingest = state.behaviour.get("ingestUrl") or f"https://127.0.0.1:{state.port}/monitor/ingest"
            return 201, {"ok": True, "sensor_id": "sensor-1", "name": "Lab sensor", "token": args.token,
                         "ingest_url": ingest, "echo_code": request.get("code")}
        if self.headers.get("Authorization") != "Bearer " + args.token:
            return 401, {"error": "token rejected"}
        if route == "targets":
            return 200, {"targets": state.behaviour.get("targetList", [])}
        if route == "logs-pending":
            return 200, {"request": state.behaviour.get("logRequest")}
        if route == "logs-upload":
            return 200, {"ok": True}
        if route == "env-pending":
            return 200, {"request": state.behaviour.get("envRequest")}
        if route == "env-upload":
            return 202, {"ok": True}
        # ingest
        try:
            document = json.loads(body)
            samples = document["samples"]
            stamps = [s["timestamp"] for s in samples]
        except (ValueError, KeyError, TypeError):
            return 400, {"error": "bad ingest body"}
        with state.lock:
            now = time.time()
            if args.rate_limit > 0:
                state.ingest_times = [t for t in state.ingest_times if now - t < 60]
                if len(state.ingest_times) >= args.rate_limit:
                    entry["rateLimited"] = True
                    return 429, {"error": "rate limited"}
                state.ingest_times.append(now)
            entry["timestamps"] = stamps
            entry["duplicates"] = [t for t in stamps if t in state.stored]
            for s in samples:
                state.stored.setdefault(s["timestamp"], s)
        return 201, {"accepted": len(samples)}

    def answer(self, status, payload, raw=None, headers=None):
        data = raw if raw is not None else json.dumps(payload).encode()
        # A 204 carries no body and no length, as HTTP has it: bytes after its head would be
        # read as the start of the next answer on the kept connection.
        bodiless = status in (204, 304)
        if bodiless:
            data = b""
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            if not bodiless:
                self.send_header("Content-Length", str(len(data)))
            for name, value in (headers or {}).items():
                self.send_header(name, value)
            if self.server.state.args.close:
                self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(data)
        except OSError:
            self.close_connection = True
            return
        # Connections are kept open between requests, as a real service's are, unless --close.
        self.close_connection = self.server.state.args.close


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--tls-dir", required=True)
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--port-file")
    p.add_argument("--token", default="test-token-1")
    p.add_argument("--behaviour")
    p.add_argument("--record")
    p.add_argument("--prefix", default="")
    p.add_argument("--rate-limit", type=int, default=0)
    p.add_argument("--close", action="store_true", help="close every connection after its answer")
    args = p.parse_args()

    cert, key = make_certificates(args.tls_dir)
    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    server.state = State(args)
    server.state.port = server.server_address[1]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(str(server.state.port))
        os.replace(tmp, args.port_file)
    print(f"listening https://127.0.0.1:{server.state.port}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
