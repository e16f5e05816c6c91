#!/usr/bin/env python3
"""Draws the launcher icon (launcher/assets/icon.png): a 64x64 violet disc
with a light "V", written with nothing but the standard library."""
import math
import struct
import sys
import zlib

SIZE = 64


def pixel(x, y):
    cx = cy = (SIZE - 1) / 2
    r = math.hypot(x - cx, y - cy)
    outer = SIZE / 2 - 1
    if r > outer + 0.5:
        return (0, 0, 0, 0)
    alpha = int(255 * max(0.0, min(1.0, outer + 0.5 - r)))
    t = y / SIZE
    base = (int(88 + 40 * t), int(40 + 20 * t), int(160 - 30 * t))
    # The "V": two strokes meeting at the bottom centre.
    top, bottom = 16, 48
    if top <= y <= bottom:
        k = (y - top) / (bottom - top)
        half = 16 * (1 - k)
        for sx in (cx - half, cx + half):
            if abs(x - sx) <= 3.2:
                return (245, 236, 255, alpha)
    return base + (alpha,)


def png(width, height, rows):
    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in rows)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "launcher/assets/icon.png"
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    with open(out, "wb") as f:
        f.write(png(SIZE, SIZE, rows))
