#!/usr/bin/python3
"""Draws the host's splash pictures (8-bit RGBA PNG, not interlaced).

Each is a rounded panel with a vertical gradient, a thin border and a diamond
mark, on a transparent background. Run it to regenerate
kClient/data/splash/*.png; the build embeds those files.
"""
import os
import struct
import sys
import zlib

PICTURES = {
    # name: (width, height, top colour, bottom colour, mark colour)
    "vsg": (300, 111, (40, 60, 120), (10, 20, 50), (230, 190, 80)),
    "kest": (300, 198, (150, 30, 40), (60, 10, 20), (240, 240, 240)),
    "repair": (500, 271, (30, 90, 70), (10, 35, 30), (200, 230, 210)),
}
RADIUS = 14


def coverage(x, y, width, height):
    """Fraction of pixel (x, y) inside the rounded panel (4x4 supersampled)."""
    inside = 0
    for sy in range(4):
        for sx in range(4):
            px = x + (sx + 0.5) / 4
            py = y + (sy + 0.5) / 4
            cx = min(max(px, RADIUS), width - RADIUS)
            cy = min(max(py, RADIUS), height - RADIUS)
            if (px - cx) ** 2 + (py - cy) ** 2 <= RADIUS * RADIUS:
                inside += 1
    return inside / 16


def draw(width, height, top, bottom, mark):
    rows = []
    cx, cy = width / 2, height / 2
    size = height * 0.28
    for y in range(height):
        t = y / (height - 1)
        base = [round(top[i] + (bottom[i] - top[i]) * t) for i in range(3)]
        row = bytearray([0])  # filter "none"
        for x in range(width):
            near_edge = x < RADIUS or x >= width - RADIUS or y < RADIUS or y >= height - RADIUS
            alpha = coverage(x, y, width, height) if near_edge else 1.0
            colour = base
            if x < 2 or y < 2 or x >= width - 2 or y >= height - 2:
                colour = mark
            elif abs(x + 0.5 - cx) + abs(y + 0.5 - cy) <= size:
                colour = mark
            row += bytes(colour) + bytes([round(alpha * 255)])
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))


def png(width, height, raw):
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(__file__), "..", "kClient", "data", "splash")
    os.makedirs(out, exist_ok=True)
    for name, (width, height, top, bottom, mark) in PICTURES.items():
        with open(os.path.join(out, name + ".png"), "wb") as f:
            f.write(png(width, height, draw(width, height, top, bottom, mark)))


if __name__ == "__main__":
    main()
