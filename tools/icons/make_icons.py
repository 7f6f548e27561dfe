#!/usr/bin/env python3
"""Draws the program's icon (a magnifier over a page) and writes every icon file.

Writes icons/32x32.png, 128x128.png, 128x128@2x.png, icon.ico, icon.icns and
icons/window-32x32.rgba (raw RGBA rows, top to bottom, for the window icon).
Only the standard library is used, so the artwork can be regenerated anywhere.
"""
import math
import pathlib
import struct
import zlib

ROOT = pathlib.Path(__file__).resolve().parents[2] / "icons"


def draw(size):
    """Returns size*size RGBA tuples of the icon, anti-aliased by 4x4 supersampling."""
    px = []
    s = 4
    for y in range(size):
        for x in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(s):
                for sx in range(s):
                    u = (x + (sx + 0.5) / s) / size
                    v = (y + (sy + 0.5) / s) / size
                    c = sample(u, v)
                    a = c[3] / 255.0
                    for i in range(3):
                        acc[i] += c[i] * a
                    acc[3] += a
            n = s * s
            alpha = acc[3] / n
            if alpha > 0:
                rgb = [int(round(acc[i] / acc[3])) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            px.append((rgb[0], rgb[1], rgb[2], int(round(alpha * 255))))
    return px


def sample(u, v):
    # Rounded square background in the page's accent blue.
    bg = (37, 99, 235, 255)
    r = 0.18
    dx = max(abs(u - 0.5) - (0.5 - r), 0)
    dy = max(abs(v - 0.5) - (0.5 - r), 0)
    if math.hypot(dx, dy) > r:
        return (0, 0, 0, 0)
    color = bg
    # White page.
    if 0.22 <= u <= 0.62 and 0.16 <= v <= 0.74:
        color = (255, 255, 255, 255)
        for line in (0.28, 0.38, 0.48):
            if abs(v - line) < 0.025 and 0.28 <= u <= 0.56:
                color = (148, 163, 184, 255)
    # Magnifier ring and handle.
    cx, cy, rad = 0.60, 0.58, 0.17
    d = math.hypot(u - cx, v - cy)
    if abs(d - rad) < 0.05:
        color = (15, 23, 42, 255)
    elif d < rad - 0.05:
        color = tuple(int(c * 0.85 + 30) for c in color[:3]) + (255,)
    # Handle along the diagonal.
    t = ((u - cx) + (v - cy)) / math.sqrt(2)
    perp = abs((u - cx) - (v - cy)) / math.sqrt(2)
    if rad + 0.02 < t < rad + 0.22 and perp < 0.045:
        color = (15, 23, 42, 255)
    return color


def png(size, pixels):
    raw = b"".join(b"\x00" + bytes(c for p in pixels[y * size:(y + 1) * size] for c in p) for y in range(size))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(images):
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries, blobs = b"", b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return header + entries + blobs


def icns(images):
    body = b""
    for kind, data in images:
        body += kind + struct.pack(">I", len(data) + 8) + data
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    ROOT.mkdir(exist_ok=True)
    sizes = {n: draw(n) for n in (16, 24, 32, 48, 64, 128, 256)}
    pngs = {n: png(n, p) for n, p in sizes.items()}
    (ROOT / "32x32.png").write_bytes(pngs[32])
    (ROOT / "128x128.png").write_bytes(pngs[128])
    (ROOT / "128x128@2x.png").write_bytes(pngs[256])
    (ROOT / "icon.ico").write_bytes(ico([(n, pngs[n]) for n in (32, 16, 24, 48, 64, 256)]))
    (ROOT / "icon.icns").write_bytes(icns([(b"ic11", pngs[32]), (b"ic07", pngs[128]), (b"ic08", pngs[256])]))
    (ROOT / "window-32x32.rgba").write_bytes(bytes(c for p in sizes[32] for c in p))


if __name__ == "__main__":
    main()
