#!/usr/bin/env python3
"""Draws the tray icons into resources/, one set per connection state: 64x64 colour icons (a
white lightning bolt on a rounded square: slate blue when connected, amber when the server
does not answer, grey when not connected) and 44x44 template icons, which differ in shape
alone for a menu bar that tints them (a solid bolt; the bolt with a dot beside it; a hollow
bolt). Standard library only; the output is the same on every run."""
import os
import struct
import zlib

# The bolt, in a unit square (x right, y down).
BOLT = [(0.58, 0.06), (0.22, 0.56), (0.47, 0.56), (0.38, 0.94), (0.78, 0.40), (0.53, 0.40), (0.64, 0.06)]
SLATE_BLUE = (0x4A, 0x5F, 0x9E)
AMBER = (0xD9, 0x77, 0x06)
GREY = (0x8A, 0x94, 0xA6)
# The hollow bolt's inside: the bolt shrunk about its middle.
MIDDLE = (0.5, 0.5)
INNER = [(MIDDLE[0] + (x - MIDDLE[0]) * 0.5, MIDDLE[1] + (y - MIDDLE[1]) * 0.5) for x, y in BOLT]
# The problem dot, and the clear ring that sets it off from the bolt.
DOT = (0.80, 0.80)
DOT_R = 0.15
RING_R = 0.23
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


def colour_icon(ground_rgb=SLATE_BLUE, size=64):
    out = []
    for py in range(size):
        for px in range(size):
            ground = coverage(px, py, size, lambda x, y: inside_rounded_square(x, y, 0.22))
            bolt = coverage(px, py, size, lambda x, y: inside_polygon(x, y, BOLT))
            rgb = [round(c * (1 - bolt) + 255 * bolt) for c in ground_rgb]
            out += rgb + [round(255 * ground)]
    return png(size, out)


def in_bolt(shape, x, y):
    if shape == "hollow":
        return inside_polygon(x, y, BOLT) and not inside_polygon(x, y, INNER)
    if shape == "dot":
        d2 = (x - DOT[0]) ** 2 + (y - DOT[1]) ** 2
        if d2 <= DOT_R ** 2:
            return True
        return inside_polygon(x, y, BOLT) and d2 > RING_R ** 2
    return inside_polygon(x, y, BOLT)


def template_icon(shape="solid", size=44):
    out = []
    for py in range(size):
        for px in range(size):
            bolt = coverage(px, py, size, lambda x, y: in_bolt(shape, x, y))
            out += [0, 0, 0, round(255 * bolt)]
    return png(size, out)


def main():
    top = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    icons = (
        ("tray-colour.png", colour_icon()),
        ("tray-template.png", template_icon()),
        ("tray-colour-problem.png", colour_icon(AMBER)),
        ("tray-template-problem.png", template_icon("dot")),
        ("tray-colour-off.png", colour_icon(GREY)),
        ("tray-template-off.png", template_icon("hollow")),
    )
    for name, data in icons:
        with open(os.path.join(top, "resources", name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
