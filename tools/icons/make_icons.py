#!/usr/bin/env python3
"""Draws the tray icons into resources/: a 64x64 colour icon (a white lightning bolt on a
rounded slate-blue square) and a 44x44 template icon (a black bolt on a transparent ground).
Standard library only; the output is the same on every run."""
import os
import struct
import zlib

# The bolt, in a unit square (x right, y down).
BOLT = [(0.58, 0.06), (0.22, 0.56), (0.47, 0.56), (0.38, 0.94), (0.78, 0.40), (0.53, 0.40), (0.64, 0.06)]
SLATE_BLUE = (0x4A, 0x5F, 0x9E)
SAMPLES = 4  # per axis, for smooth edges


def inside_polygon(x, y, poly):
    hit = False
    j = len(poly) - 1
    for i in range(len(poly)):
        xi, yi = poly[i]
        xj, yj = poly[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            hit = not hit
        j = i
    return hit


def inside_rounded_square(x, y, radius):
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def coverage(px, py, size, test):
    n = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = (px + (sx + 0.5) / SAMPLES) / size
            y = (py + (sy + 0.5) / SAMPLES) / size
            n += test(x, y)
    return n / (SAMPLES * SAMPLES)


def png(size, pixels):
    rows = b"".join(b"\x00" + bytes(pixels[y * size * 4:(y + 1) * size * 4]) for y in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def colour_icon(size=64):
    out = []
    for py in range(size):
        for px in range(size):
            ground = coverage(px, py, size, lambda x, y: inside_rounded_square(x, y, 0.22))
            bolt = coverage(px, py, size, lambda x, y: inside_polygon(x, y, BOLT))
            rgb = [round(c * (1 - bolt) + 255 * bolt) for c in SLATE_BLUE]
            out += rgb + [round(255 * ground)]
    return png(size, out)


def template_icon(size=44):
    out = []
    for py in range(size):
        for px in range(size):
            bolt = coverage(px, py, size, lambda x, y: inside_polygon(x, y, BOLT))
            out += [0, 0, 0, round(255 * bolt)]
    return png(size, out)


def main():
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    for name, data in (("tray-colour.png", colour_icon()), ("tray-template.png", template_icon())):
        with open(os.path.join(top, "resources", name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
