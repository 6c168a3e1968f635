#!/usr/bin/env python3
"""Drives the WLAN Pi relay page in headless Chromium the way a user would, and prints what it saw.

  relay_browser.py --url http://127.0.0.1:7098/wlanpi/relay.html --code 123456 --screenshot FILE.png

Steps: load the page and wait for the app status; type the code and press Pair; wait for the
answer and the new status; press "Read WLAN Pi status"; send one relayed call across windows
(postMessage to the page from its own origin, as the web application would from its own); save a
screenshot. The findings are printed as one JSON object. Exit status 0 when the browser ran.
"""
import argparse
import base64
import json
import os
import shutil
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from browser import open_page, start_chromium, stop_chromium  # noqa: E402


def evaluate(pipe, session, deadline, expression, awaited=False):
    answer = pipe.call("Runtime.evaluate", {"expression": expression, "returnByValue": True, "awaitPromise": awaited},
                       session=session, deadline=deadline)
    return answer.get("result", {}).get("value")


def wait_for(pipe, session, deadline, expression, what):
    while time.monotonic() < deadline:
        value = evaluate(pipe, session, deadline, expression)
        if value:
            return value
        time.sleep(0.1)
    raise TimeoutError(f"the page never showed {what}")


CROSS_WINDOW_CALL = """
new Promise((resolve) => {
  const timer = setTimeout(() => resolve({timedOut: true}), 8000);
  window.addEventListener("message", (event) => {
    if (event.data && event.data.type === "wlanpi-relay-answer" && event.data.id === "t1") {
      clearTimeout(timer);
      resolve({origin: event.origin, status: event.data.status, body: event.data.body});
    }
  });
  window.postMessage({type: "wlanpi-relay", id: "t1", method: "GET", path: "/diagnostics"}, location.origin);
})
"""


# Relayed calls whose paths a browser would resolve to another route of the relay ("/app/pair"
# from "/../../../app/pair"): the page must refuse them itself. Each answer's status, by path.
TRAVERSAL_CALLS = """
(async () => {
  const paths = ["/../../../app/pair", "/status/../../../../app/pair", "/%2e%2e/%2e%2e/%2e%2e/app/pair",
                 "/.%2e/.%2e/.%2e/app/pair", "/captures/x/..%2f..%2f..%2f..%2fapp/pair", "//127.0.0.1:7098/app/pair"];
  const seen = {};
  for (const [i, path] of paths.entries()) {
    seen[path] = await new Promise((resolve) => {
      const id = "trav" + i;
      const timer = setTimeout(() => resolve("no answer"), 8000);
      window.addEventListener("message", (event) => {
        if (event.data && event.data.type === "wlanpi-relay-answer" && event.data.id === id) {
          clearTimeout(timer);
          resolve(event.data.status);
        }
      });
      window.postMessage({type: "wlanpi-relay", id, method: "POST", path, body: {code: TRAVERSAL_CODE}}, location.origin);
    });
  }
  return seen;
})()
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--code", required=True)
    ap.add_argument("--screenshot", required=True)
    ap.add_argument("--timeout", type=float, default=60)
    ap.add_argument("--traversal-code", default="000000")
    opts = ap.parse_args()

    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        print("chromium is not installed", file=sys.stderr)
        return 3
    proc, pipe, profile = start_chromium(chromium, ["--window-size=800,600"])
    deadline = time.monotonic() + opts.timeout
    found = {}
    status = 2
    try:
        session = open_page(pipe, opts.url, deadline)
        found["stateBefore"] = wait_for(pipe, session, deadline,
                                        "document.getElementById('status') && document.getElementById('status').dataset.state",
                                        "the app status")
        found["statusTextBefore"] = evaluate(pipe, session, deadline, "document.getElementById('status').textContent")
        evaluate(pipe, session, deadline,
                 f"document.getElementById('code').value = {json.dumps(opts.code)}; document.getElementById('pair').click(); true")
        found["pairStatus"] = wait_for(pipe, session, deadline, "document.getElementById('message').dataset.status",
                                       "the pairing answer")
        found["pairMessage"] = evaluate(pipe, session, deadline, "document.getElementById('message').textContent")
        found["stateAfter"] = evaluate(pipe, session, deadline, "document.getElementById('status').dataset.state")
        evaluate(pipe, session, deadline, "document.getElementById('refresh').click(); true")
        found["piStatusCode"] = wait_for(pipe, session, deadline, "document.getElementById('pi-status').dataset.status",
                                         "the Pi's status")
        found["piStatusText"] = evaluate(pipe, session, deadline, "document.getElementById('pi-status').textContent")
        found["statusTextAfter"] = evaluate(pipe, session, deadline, "document.getElementById('status').textContent")
        found["crossWindow"] = evaluate(pipe, session, deadline, CROSS_WINDOW_CALL, awaited=True)
        found["traversal"] = evaluate(pipe, session, deadline,
                                      TRAVERSAL_CALLS.replace("TRAVERSAL_CODE", json.dumps(opts.traversal_code)), awaited=True)
        shot = pipe.call("Page.captureScreenshot", {"format": "png"}, session=session, deadline=deadline)
        with open(opts.screenshot, "wb") as f:
            f.write(base64.b64decode(shot["data"]))
        status = 0
    except Exception as e:  # the browser's failure is the test's failure, told plainly
        found["failure"] = str(e)
        print(f"browser failed: {e}", file=sys.stderr)
    finally:
        print(json.dumps(found))
        stop_chromium(proc, pipe, profile)
    return status


if __name__ == "__main__":
    sys.exit(main())
