#!/usr/bin/env python3
"""Draws the Vesk mark and writes launcher/vesk.ico and launcher/vesk.png.

The mark: a white, round-capped "V" with a soft shadow on a rounded square that shades from
blue to violet. Pure standard library: every pixel is supersampled from shape coverage, the PNG
is written with zlib, and the ICO holds 16, 32 and 48 pixels as 32-bit bitmaps (what every
Windows version reads) and 256 pixels as PNG.

Usage: tools/make_icon.py [OUT_DIR]   (default: the launcher/ folder beside tools/)
"""

import math
import os
import struct
import sys
import zlib

ICO_SIZES = (16, 32, 48, 256)
PNG_SIZE = 256  # vesk.png: the art for toolkits that cannot read .ico (wm iconphoto on X11)

TOP = (0x3B, 0x5B, 0xDB)  # gradient, top left
BOTTOM = (0x70, 0x48, 0xE8)  # gradient, bottom right
MARK = (0xFF, 0xFF, 0xFF)
SHADOW = (0x1A, 0x1F, 0x5C)

# Geometry on the unit square.
MARGIN = 0.04
RADIUS = 0.22
V_LEFT, V_TIP, V_RIGHT = (0.27, 0.27), (0.50, 0.75), (0.73, 0.27)
STROKE = 0.075  # half the width of the V's strokes
SHADOW_OFFSET = 0.025


def rounded_square_inside(x, y):
    lo, hi = MARGIN + RADIUS, 1 - MARGIN - RADIUS
    cx, cy = min(max(x, lo), hi), min(max(y, lo), hi)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS ** 2 and MARGIN <= x <= 1 - MARGIN and MARGIN <= y <= 1 - MARGIN


def segment_distance(px, py, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - ax - t * dx, py - ay - t * dy)


def v_inside(x, y):
    return min(segment_distance(x, y, V_LEFT, V_TIP), segment_distance(x, y, V_RIGHT, V_TIP)) <= STROKE


def sample(x, y):
    """Colour and coverage of one sample point: (r, g, b, a) with components 0..1."""
    if not rounded_square_inside(x, y):
        return (0.0, 0.0, 0.0, 0.0)
    t = (x + y) / 2
    colour = [(TOP[i] + (BOTTOM[i] - TOP[i]) * t) / 255 for i in range(3)]
    if v_inside(x, y):
        colour = [c / 255 for c in MARK]
    elif v_inside(x - SHADOW_OFFSET, y - SHADOW_OFFSET):
        colour = [c * 0.6 + s / 255 * 0.4 for c, s in zip(colour, SHADOW)]
    return (colour[0], colour[1], colour[2], 1.0)


def render(size):
    """RGBA rows (top first) of the mark at `size` pixels, 4 x 4 samples a pixel."""
    n = 4
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(n):
                for sx in range(n):
                    cr, cg, cb, ca = sample((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    r, g, b, a = r + cr * ca, g + cg * ca, b + cb * ca, a + ca
            if a > 0:
                row += bytes((round(r / a * 255), round(g / a * 255), round(b / a * 255), round(a / (n * n) * 255)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + row for row in rows)  # filter type 0 on every row
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico_bitmap(size, rows):
    """A 32-bit BGRA icon image: header (double height for the mask), rows bottom first, mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes(row[i + j] for i in range(0, len(row), 4) for j in (2, 1, 0, 3)) for row in reversed(rows))
    mask_stride = (size + 31) // 32 * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for x in range(size):
            if row[x * 4 + 3] == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    return header + pixels + bytes(mask)


def ico(images):
    """images: (size, data) in ascending size."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size  # 0 stands for 256
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main():
    out_dir = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "launcher")
    renders = {size: render(size) for size in sorted(set(ICO_SIZES) | {PNG_SIZE})}
    images = [(s, png(s, renders[s]) if s >= 256 else ico_bitmap(s, renders[s])) for s in ICO_SIZES]
    with open(os.path.join(out_dir, "vesk.ico"), "wb") as f:
        f.write(ico(images))
    with open(os.path.join(out_dir, "vesk.png"), "wb") as f:
        f.write(png(PNG_SIZE, renders[PNG_SIZE]))


if __name__ == "__main__":
    main()
