#!/usr/bin/env python3
"""Draws the page's logo: a 128x128 PNG, a rounded square in the brand's blue-to-violet
gradient with two white forward chevrons. Standard library only, so the artwork is
reproducible on any machine: python3 tools/page_logo.py [OUT] (default frontend/dist/logo.png).
"""
import math
import os
import struct
import sys
import zlib

SIZE = 128
SAMPLES = 4  # per axis; 16 samples a pixel smooth the edges
RADIUS = 28.0
TOP_LEFT = (0x3B, 0x5B, 0xFF)
BOTTOM_RIGHT = (0x7A, 0x4D, 0xFF)
STROKE = 13.0  # chevron line width
# Each chevron: a polyline (upper arm, tip, lower arm).
CHEVRONS = [
    [(38.0, 36.0), (62.0, 64.0), (38.0, 92.0)],
    [(66.0, 36.0), (90.0, 64.0), (66.0, 92.0)],
]


def inside_rounded_square(x, y):
    r = RADIUS
    cx = min(max(x, r), SIZE - r)
    cy = min(max(y, r), SIZE - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def segment_distance(px, py, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)
    t = min(1.0, max(0.0, t))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def on_chevron(x, y):
    for pts in CHEVRONS:
        for a, b in zip(pts, pts[1:]):
            if segment_distance(x, y, a, b) <= STROKE / 2:
                return True
    return False


def pixel(px, py):
    """Averages the samples of one pixel; returns premultiplied-free RGBA."""
    cover = 0
    white = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            if inside_rounded_square(x, y):
                cover += 1
                if on_chevron(x, y):
                    white += 1
    n = SAMPLES * SAMPLES
    if cover == 0:
        return (0, 0, 0, 0)
    t = (px + py) / (2.0 * (SIZE - 1))
    base = [TOP_LEFT[i] + (BOTTOM_RIGHT[i] - TOP_LEFT[i]) * t for i in range(3)]
    w = white / cover
    rgb = [round(c * (1 - w) + 255 * w) for c in base]
    return (*rgb, round(255 * cover / n))


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "frontend", "dist", "logo.png")
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    with open(out, "wb") as f:
        f.write(png(SIZE, SIZE, rows))


if __name__ == "__main__":
    main()
