#!/usr/bin/env python3
"""Draws the tray icon, resources/MenuBarIcon.png: a white Wi-Fi mark on a blue disc with a dark
rim. The icon carries its own contrast, so it can be seen on black panels and on light ones
alike. Standard library only; run it again after changing the shapes below."""
import math
import struct
import sys
import zlib

SIZE = 64
SAMPLES = 4  # per side, per pixel

RIM = (10, 31, 61)
DISC = (31, 111, 235)
MARK = (255, 255, 255)


def shape_at(x, y):
    """The colour at a point of the icon, or None outside it."""
    cx = cy = SIZE / 2
    r = math.hypot(x - cx, y - cy)
    if r > 31:
        return None
    if r > 27.5:
        return RIM
    # The mark: three arcs opening upwards around a dot, centred low in the disc.
    mx, my = cx, cy + 12
    d = math.hypot(x - mx, y - my)
    if d <= 4:
        return MARK
    angle = math.degrees(math.atan2(my - y, x - mx))
    if 42 <= angle <= 138:
        for radius in (10, 17, 24):
            if abs(d - radius) <= 2.5:
                return MARK
    return DISC


def render():
    rows = []
    for py in range(SIZE):
        row = bytearray()
        for px in range(SIZE):
            acc = [0.0, 0.0, 0.0]
            covered = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = shape_at(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
                    if c is None:
                        continue
                    covered += 1
                    for i in range(3):
                        acc[i] += c[i]
            if covered == 0:
                row += bytes((0, 0, 0, 0))
            else:
                row += bytes(round(a / covered) for a in acc)
                row.append(round(255 * covered / SAMPLES**2))
        rows.append(bytes(row))
    return rows


def png(rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\x00" + r for r in rows)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "resources/MenuBarIcon.png"
    with open(out, "wb") as f:
        f.write(png(render()))
