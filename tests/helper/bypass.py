#!/usr/bin/python3
"""Two ways of passing a connection off as the application's, run as an ordinary user.

  bypass.py exec-race SOCKET PROGRAM [ARGS...]
      connects, then this process becomes PROGRAM (keeping its pid) while a child that shares
      the connection asks for a Wi-Fi power cycle on it.
  bypass.py hand-off SOCKET
      connects and hands the connected socket to another process, which asks on it.

The process that asks prints one line: "answer <reply>", "refused <text>" or "nothing".
"""
import json
import os
import socket
import struct
import sys
import time


def frame(selector):
    body = json.dumps({"selector": selector, "arguments": []}).encode()
    return struct.pack(">I", len(body)) + body


def read_exactly(sock, n):
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def ask(sock):
    sock.settimeout(5)
    try:
        try:
            sock.sendall(frame("restoreWiFiWithReply:"))
        except OSError:
            pass  # closed already: what it said before is still there to read
        prefix = read_exactly(sock, 4)
        if prefix is None:
            return "nothing"
        body = read_exactly(sock, struct.unpack(">I", prefix)[0])
        if body is None:
            return "nothing"
        text = body.decode("utf-8", "replace")
        try:
            refused = json.loads(text).get("refused")
        except ValueError:
            refused = None
        return "refused " + refused if refused else "answer " + text
    except OSError:
        return "nothing"


def connect(path):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(path)
    except OSError:
        print("nothing", flush=True)
        sys.exit(0)
    return s


def main():
    mode, path = sys.argv[1], sys.argv[2]
    if mode == "exec-race":
        s = connect(path)
        if os.fork() == 0:
            time.sleep(0.5)  # by now the connecting pid runs the application
            print(ask(s), flush=True)
            os._exit(0)
        os.execv(sys.argv[3], sys.argv[3:])
    elif mode == "hand-off":
        ours, theirs = socket.socketpair()
        s = connect(path)
        child = os.fork()
        if child == 0:
            ours.close()
            _, fds, _, _ = socket.recv_fds(theirs, 16, 1)
            print(ask(socket.socket(fileno=fds[0])), flush=True)
            os._exit(0)
        socket.send_fds(ours, [b"x"], [s.fileno()])
        s.close()
        os.waitpid(child, 0)
    else:
        sys.exit(5)


main()
