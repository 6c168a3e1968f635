#!/usr/bin/env python3
"""Loads a test page in headless Chromium from a chosen origin and prints what the page found.

The page is served from http://HOST:PORT/ by a small server in this process; Chromium is driven
over its DevTools pipe (no network access besides loopback). The page signals that it is done by
setting `window.done = true` and leaves its findings in `window.result`; that value is printed
as JSON on standard output. Exit status 0 on success, 2 when the browser or the page failed.

  browser.py --page FILE.html [--host 127.0.0.1] [--port 8765] [--timeout 30] [--arg KEY=VALUE]...

Each --arg is handed to the page in the query string.
"""
import argparse
import fcntl
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse


def serve(page_bytes, host, port):
    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(page_bytes)))
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            self.wfile.write(page_bytes)

        def log_message(self, *args):
            pass

    http.server.ThreadingHTTPServer.allow_reuse_address = True
    server = http.server.ThreadingHTTPServer((host, port), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Pipe:
    def __init__(self, write_fd, read_fd):
        self.write_fd = write_fd
        self.read_fd = read_fd
        self.buffer = b""
        self.next_id = 0

    def send(self, method, params=None, session=None):
        self.next_id += 1
        msg = {"id": self.next_id, "method": method, "params": params or {}}
        if session:
            msg["sessionId"] = session
        os.write(self.write_fd, json.dumps(msg).encode() + b"\0")
        return self.next_id

    def receive(self, deadline):
        while b"\0" not in self.buffer:
            if time.monotonic() > deadline:
                raise TimeoutError("no answer from the browser")
            import select
            ready, _, _ = select.select([self.read_fd], [], [], 0.2)
            if ready:
                chunk = os.read(self.read_fd, 65536)
                if not chunk:
                    raise RuntimeError("the browser closed its pipe")
                self.buffer += chunk
        raw, self.buffer = self.buffer.split(b"\0", 1)
        return json.loads(raw)

    def call(self, method, params=None, session=None, deadline=None):
        wanted = self.send(method, params, session)
        while True:
            msg = self.receive(deadline)
            if msg.get("id") == wanted:
                if "error" in msg:
                    raise RuntimeError(f"{method}: {msg['error']}")
                return msg.get("result", {})


def start_chromium(chromium, extra_args=()):
    """Headless Chromium on a fresh profile, driven over its DevTools pipe: (process, pipe, profile)."""
    profile = tempfile.mkdtemp(prefix="ferrowave-chromium-")
    to_browser_r, to_browser_w = os.pipe()
    from_browser_r, from_browser_w = os.pipe()
    # Chromium reads its DevTools pipe on descriptor 3 and writes on 4. The child's ends are
    # first moved above both, whatever this process already holds: where 3 or 4 was free, a
    # pipe end would otherwise already sit there and be "moved" onto itself, which keeps it
    # close-on-exec, so Chromium would start without it.
    child_in = fcntl.fcntl(to_browser_r, fcntl.F_DUPFD_CLOEXEC, 10)
    child_out = fcntl.fcntl(from_browser_w, fcntl.F_DUPFD_CLOEXEC, 10)
    os.close(to_browser_r)
    os.close(from_browser_w)

    def child_fds():
        # dup2 onto another descriptor leaves the copy inheritable.
        os.dup2(child_in, 3)
        os.dup2(child_out, 4)

    args = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--disable-extensions", "--disable-default-apps", "--no-default-browser-check",
            *extra_args, "--remote-debugging-pipe", f"--user-data-dir={profile}", "about:blank"]
    proc = subprocess.Popen(args, preexec_fn=child_fds,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, close_fds=False)
    os.close(child_in)
    os.close(child_out)
    return proc, Pipe(to_browser_w, from_browser_r), profile


def open_page(pipe, url, deadline):
    """Opens url in a new tab; the DevTools session of that tab."""
    target = pipe.call("Target.createTarget", {"url": "about:blank"}, deadline=deadline)["targetId"]
    session = pipe.call("Target.attachToTarget", {"targetId": target, "flatten": True},
                        deadline=deadline)["sessionId"]
    pipe.call("Page.enable", session=session, deadline=deadline)
    pipe.call("Page.navigate", {"url": url}, session=session, deadline=deadline)
    return session


def stop_chromium(proc, pipe, profile):
    try:
        pipe.send("Browser.close")
    except OSError:
        pass
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    shutil.rmtree(profile, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--page", required=True)
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=8765)
    ap.add_argument("--timeout", type=float, default=30)
    ap.add_argument("--arg", action="append", default=[])
    opts = ap.parse_args()

    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        print("chromium is not installed", file=sys.stderr)
        return 3

    with open(opts.page, "rb") as f:
        page = f.read()
    server = serve(page, opts.host, opts.port)
    query = urllib.parse.urlencode([tuple(a.split("=", 1)) for a in opts.arg])
    url = f"http://{opts.host}:{opts.port}/" + (f"?{query}" if query else "")

    proc, pipe, profile = start_chromium(chromium)
    deadline = time.monotonic() + opts.timeout
    status = 2
    try:
        session = open_page(pipe, url, deadline)
        while time.monotonic() < deadline:
            done = pipe.call("Runtime.evaluate", {"expression": "window.done === true", "returnByValue": True},
                             session=session, deadline=deadline)
            if done.get("result", {}).get("value") is True:
                result = pipe.call("Runtime.evaluate",
                                   {"expression": "JSON.stringify(window.result)", "returnByValue": True},
                                   session=session, deadline=deadline)
                print(result["result"]["value"])
                status = 0
                break
            time.sleep(0.1)
        else:
            print("the page did not finish in time", file=sys.stderr)
    except Exception as e:  # the browser's failure is the test's failure, told plainly
        print(f"browser failed: {e}", file=sys.stderr)
    finally:
        stop_chromium(proc, pipe, profile)
        server.shutdown()
    return status


if __name__ == "__main__":
    sys.exit(main())
