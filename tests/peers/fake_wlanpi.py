#!/usr/bin/env python3
"""A WLAN Pi's HTTP API under /api/wlanpi/v1, played for tests.

It keeps the tokens it has issued, pairs by one-time six-digit codes, forgets a pairing, and
answers the allow-listed calls for a good token. Switches per call ("METHOD /path") make it
misbehave: another status or body, a delay, a hang, an answer trickled one byte a second, a
connection closed without an answer, an oversized body, a large body streamed without being
held ({"stream": N}: N bytes, byte k being (k mod 65536) mod 251).

Control (not part of the Pi's API):
  POST /_fake/config    {"tokens": [...], "codes": {"123456": {"key": "token", "token": "..."}},
                         "behaviours": {"GET /status": {...}}, "reset": true}
  GET  /_fake/requests  every request seen so far: method, path, headers, body, client

Prints "PORT <n>" once it listens.
"""
import argparse
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PREFIX = "/api/wlanpi/v1"
MAX_LOG = 2000
BLOCK = bytes(i % 251 for i in range(65536))
STOP = threading.Event()


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.reset()

    def reset(self):
        self.tokens = set()
        self.codes = {}
        self.behaviours = {}
        self.requests = []


STATE = State()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _send(self, status, body, content_type="application/json", extra=None, trickle=False):
        if isinstance(body, (dict, list)):
            body = json.dumps(body).encode()
        elif isinstance(body, str):
            body = body.encode()
        head = "HTTP/1.1 %d %s\r\n" % (status, self.responses.get(status, ("Other",))[0])
        if content_type is not None:
            head += "Content-Type: %s\r\n" % content_type
        for k, v in (extra or {}).items():
            head += "%s: %s\r\n" % (k, v)
        head += "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)
        data = head.encode() + body
        self.close_connection = True
        try:
            if trickle:
                for i in range(len(data)):
                    if STOP.is_set():
                        return
                    self.wfile.write(data[i:i + 1])
                    self.wfile.flush()
                    time.sleep(1)
            else:
                self.wfile.write(data)
        except OSError:
            pass

    def _stream(self, status, size, content_type):
        self.close_connection = True
        head = "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (
            status, self.responses.get(status, ("Other",))[0], content_type, size)
        try:
            self.wfile.write(head.encode())
            left = size
            while left > 0 and not STOP.is_set():
                piece = BLOCK[:min(left, len(BLOCK))]
                self.wfile.write(piece)
                left -= len(piece)
        except OSError:
            pass

    def _bearer(self):
        auth = self.headers.get("Authorization")
        if auth is not None and auth.startswith("Bearer "):
            return auth[len("Bearer "):]
        return None

    def _handle(self, method):
        body = self._body()
        path = self.path
        if path.startswith("/_fake/"):
            return self._control(method, path, body)
        with STATE.lock:
            if len(STATE.requests) < MAX_LOG:
                STATE.requests.append({
                    "method": method, "path": path,
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                    "body": body.decode("utf-8", "replace"), "client": self.client_address[0],
                })
            api = path[len(PREFIX):] if path.startswith(PREFIX) else None
            behaviour = STATE.behaviours.get("%s %s" % (method, api))
            if behaviour is not None and behaviour.get("once"):
                del STATE.behaviours["%s %s" % (method, api)]
        if behaviour is not None:
            if behaviour.get("delay"):
                STOP.wait(behaviour["delay"])
            if behaviour.get("hang"):
                STOP.wait(3600)
                return
            if behaviour.get("close"):
                self.close_connection = True
                return
            if "stream" in behaviour:
                return self._stream(behaviour.get("status", 200), int(behaviour["stream"]),
                                    behaviour.get("contentType", "application/octet-stream"))
            if "status" in behaviour:
                body_out = behaviour.get("body", {"fake": True})
                if behaviour.get("huge"):
                    body_out = b"x" * int(behaviour["huge"])
                return self._send(behaviour["status"], body_out,
                                  behaviour.get("contentType", "application/json"),
                                  behaviour.get("headers"), behaviour.get("trickle", False))
            if behaviour.get("trickle"):
                return self._answer(method, api, body, trickle=True)
        return self._answer(method, api, body)

    def _answer(self, method, api, body, trickle=False):
        token = self._bearer()
        with STATE.lock:
            good = token is not None and token in STATE.tokens
        if api is None:
            return self._send(404, {"error": "not found"}, trickle=trickle)
        if method == "POST" and api == "/pairing":
            try:
                code = json.loads(body.decode()).get("code")
            except (ValueError, AttributeError):
                code = None
            with STATE.lock:
                issued = STATE.codes.pop(code, None) if isinstance(code, str) else None
                if issued is not None:
                    STATE.tokens.add(issued["token"])
            if issued is None:
                return self._send(403, {"error": "bad code"}, trickle=trickle)
            return self._send(200, {issued.get("key", "token"): issued["token"]}, trickle=trickle)
        if not good:
            return self._send(401, {"error": "unauthorized"}, trickle=trickle)
        if method == "POST" and api == "/pairing/forget":
            with STATE.lock:
                STATE.tokens.discard(token)
            return self._send(200, {"forgotten": True}, trickle=trickle)
        if method == "GET" and api == "/status":
            return self._send(200, {"status": "ok", "hostname": "wlanpi-fake"}, trickle=trickle)
        return self._send(200, {"method": method, "path": api}, trickle=trickle)

    def _control(self, method, path, body):
        if method == "POST" and path == "/_fake/config":
            config = json.loads(body.decode() or "{}")
            with STATE.lock:
                if config.get("reset"):
                    STATE.reset()
                STATE.tokens.update(config.get("tokens", []))
                STATE.codes.update(config.get("codes", {}))
                STATE.behaviours.update(config.get("behaviours", {}))
            return self._send(200, {"ok": True})
        if method == "GET" and path == "/_fake/requests":
            with STATE.lock:
                return self._send(200, list(STATE.requests))
        return self._send(404, {"error": "no such control"})

    def do_GET(self):
        self._handle("GET")

    def do_POST(self):
        self._handle("POST")

    def do_PUT(self):
        self._handle("PUT")

    def do_DELETE(self):
        self._handle("DELETE")


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = Server((args.host, args.port), Handler)
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    finally:
        STOP.set()


if __name__ == "__main__":
    main()
