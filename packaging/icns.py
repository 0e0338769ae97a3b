#!/usr/bin/env python3
"""Makes the macOS bundle icon from one square 8-bit RGBA PNG: an ICNS container ('icns',
the file's length, then one typed chunk per size, each a PNG with its own type and length).

    icns.py IN.png OUT.icns

Standard library only (pngscale.py beside it does the scaling), so the Mac build needs no
iconutil step of its own. Sizes above the source's are left out rather than blown up."""
import os
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pngscale  # noqa: E402

# The PNG-holding types by edge length in pixels (16@2x is 32, 32@2x is 64, 128@2x is 256...).
TYPES = [(b"ic11", 32), (b"ic12", 64), (b"ic07", 128), (b"ic13", 256), (b"ic08", 256),
         (b"ic14", 512), (b"ic09", 512), (b"ic10", 1024)]


def icns(src):
    width, height, rows = pngscale.read_png(src)
    if width != height:
        raise SystemExit(f"{src}: the icon must be square, not {width}x{height}")
    chunks = []
    with tempfile.TemporaryDirectory() as tmp:
        for kind, size in TYPES:
            if size > width:
                continue
            out = os.path.join(tmp, f"{size}.png")
            pngscale.write_png(out, size, rows if size == width else pngscale.scale(width, height, rows, size))
            body = open(out, "rb").read()
            chunks.append(kind + struct.pack(">I", 8 + len(body)) + body)
    if not chunks:
        raise SystemExit(f"{src}: smaller than the smallest icon ({TYPES[0][1]} px)")
    data = b"".join(chunks)
    return b"icns" + struct.pack(">I", 8 + len(data)) + data


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    data = icns(sys.argv[1])
    open(sys.argv[2], "wb").write(data)
