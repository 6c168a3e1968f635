#!/usr/bin/env python3
"""Splits an X server's screen into RandR 1.5 monitors, as `xrandr --setmonitor` does.

usage: x-monitors.py DISPLAY XAUTHORITY WxH+X+Y [WxH+X+Y ...]

Speaks the X protocol itself (standard library only; Debian's xrandr is not among the test
tools). The first monitor takes the screen's own output, so the server's automatic monitor for it
gives way; the others have none. The monitors last only while the server does not reset: start it
with -noreset.
"""
import os, re, socket, struct, sys

def pad(n):
    return (4 - n % 4) % 4

def cookie(path, display):
    data = open(path, 'rb').read()
    i = 0
    while i < len(data):
        family, = struct.unpack('>H', data[i:i + 2]); i += 2
        fields = []
        for _ in range(4):
            n, = struct.unpack('>H', data[i:i + 2]); i += 2
            fields.append(data[i:i + n]); i += n
        _, number, name, value = fields
        if name == b'MIT-MAGIC-COOKIE-1' and number in (b'', display.encode()):
            return name, value
    return b'', b''

class X:
    def __init__(self, display, auth):
        number = display.lstrip(':').split('.')[0]
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.connect('/tmp/.X11-unix/X' + number)
        name, value = cookie(auth, number)
        self.s.sendall(struct.pack('<BxHHHHxx', ord('l'), 11, 0, len(name), len(value)) +
                       name + b'\0' * pad(len(name)) + value + b'\0' * pad(len(value)))
        head = self.read(8)
        if head[0] != 1:
            sys.exit('X connection refused')
        body = self.read(struct.unpack('<H', head[6:8])[0] * 4)
        vendor, = struct.unpack('<H', body[16:18])
        formats = body[21]
        at = 32 + vendor + pad(vendor) + 8 * formats
        self.root, = struct.unpack('<I', body[at:at + 4])
        self.seq = 0

    def read(self, n):
        out = b''
        while len(out) < n:
            chunk = self.s.recv(n - len(out))
            if not chunk:
                sys.exit('X connection closed')
            out += chunk
        return out

    def request(self, data, reply=True):
        self.s.sendall(data)
        self.seq += 1
        if not reply:
            return None
        while True:
            head = self.read(32)
            if head[0] == 0:
                sys.exit('X error %d on request %d' % (head[1], self.seq))
            if head[0] == 1:
                return head + self.read(struct.unpack('<I', head[4:8])[0] * 4)

    def extension(self, name):
        n = name.encode()
        r = self.request(struct.pack('<BxHHxx', 98, 2 + (len(n) + pad(len(n))) // 4, len(n)) + n + b'\0' * pad(len(n)))
        if not r[8]:
            sys.exit(name + ' is missing')
        return r[9]

    def atom(self, name):
        n = name.encode()
        r = self.request(struct.pack('<BBHHxx', 16, 0, 2 + (len(n) + pad(len(n))) // 4, len(n)) + n + b'\0' * pad(len(n)))
        return struct.unpack('<I', r[8:12])[0]

def main():
    display, auth, geometries = sys.argv[1], sys.argv[2], sys.argv[3:]
    x = X(display, auth)
    rr = x.extension('RANDR')
    x.request(struct.pack('<BBHII', rr, 0, 3, 1, 5))
    # RRGetScreenResources: the outputs follow the crtcs.
    r = x.request(struct.pack('<BBHI', rr, 8, 2, x.root))
    crtcs, outputs = struct.unpack('<HH', r[16:20])
    first = 32 + 4 * crtcs
    output_ids = list(struct.unpack('<%dI' % outputs, r[first:first + 4 * outputs]))
    for i, g in enumerate(geometries):
        w, h, left, top = map(int, re.fullmatch(r'(\d+)x(\d+)\+(\d+)\+(\d+)', g).groups())
        name = x.atom('ferrowave-test-%d' % i)
        outs = output_ids[:1] if i == 0 else []
        body = struct.pack('<IIBBHhhHHII', x.root, name, 1 if i == 0 else 0, 0, len(outs), left, top, w, h,
                           w * 254 // 960, h * 254 // 960) + b''.join(struct.pack('<I', o) for o in outs)
        x.request(struct.pack('<BBH', rr, 43, 1 + len(body) // 4) + body, reply=False)
    # GetInputFocus: an answer after the monitors means none of them was refused.
    x.request(struct.pack('<BxH', 43, 1))

main()
