#!/usr/bin/env python3
"""Draws the program's icon: a blue rounded square with a white "Z" and a small "8K".

    make_icon.py OUT.ico [--preview PREVIEW.png]

The .ico holds 16, 24, 32, 48 (32-bit BMP with AND mask) and 256 (PNG) pixel images. Edges
are anti-aliased by supersampling. Standard library only, so the build needs nothing more.
"""
import math
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 256)

TOP = (0x3A, 0x86, 0xFF)  # fill at the top edge
BOTTOM = (0x10, 0x4C, 0xD6)  # and at the bottom
EDGE = (0x0B, 0x36, 0x9E)  # thin rim that keeps the square apart from light backgrounds
WHITE = (0xFF, 0xFF, 0xFF)


def in_rounded_square(x, y, lo, hi, r):
    """Inside the square [lo, hi]^2 with corners of radius r."""
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + r), hi - r)
    cy = min(max(y, lo + r), hi - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_polygon(x, y, pts):
    inside = False
    j = len(pts) - 1
    for i in range(len(pts)):
        xi, yi = pts[i]
        xj, yj = pts[j]
        if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
            inside = not inside
        j = i
    return inside


def segment_distance(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy))


class Z:
    """A "Z" in the box (x0, y0)-(x1, y1) with bars of thickness t."""

    def __init__(self, x0, y0, x1, y1, t):
        self.box = (x0, y0, x1, y1)
        self.t = t
        # The diagonal runs from the top bar's right end to the bottom bar's left end.
        self.diag = [(x1 - t * 1.25, y0 + t), (x1, y0 + t), (x0 + t * 1.25, y1 - t), (x0, y1 - t)]

    def contains(self, x, y):
        x0, y0, x1, y1 = self.box
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        if y <= y0 + self.t or y >= y1 - self.t:
            return True
        return in_polygon(x, y, self.diag)


class EightK:
    """A stroked "8K" in the box (x0, y0)-(x1, y1) with strokes of width w."""

    def __init__(self, x0, y0, x1, y1, w):
        self.box = (x0 - w, y0 - w, x1 + w, y1 + w)
        self.w = w
        h = y1 - y0
        eight_w = (x1 - x0) * 0.42
        # The 8: a smaller ring on a larger one.
        self.r_top = h * 0.22
        self.r_bottom = h * 0.27
        cx = x0 + eight_w / 2
        self.top = (cx, y0 + self.r_top)
        self.bottom = (cx, y1 - self.r_bottom)
        # The K: a stem and two arms meeting left of the middle.
        kx0 = x0 + eight_w + (x1 - x0) * 0.16
        ym = y0 + h * 0.55
        self.strokes = [
            (kx0, y0, kx0, y1),
            (kx0 + w * 0.3, ym, x1, y0),
            (kx0 + (x1 - kx0) * 0.3, y0 + h * 0.45, x1, y1),
        ]

    def contains(self, x, y):
        bx0, by0, bx1, by1 = self.box
        if x < bx0 or x > bx1 or y < by0 or y > by1:
            return False
        half = self.w / 2
        for (cx, cy), r in ((self.top, self.r_top), (self.bottom, self.r_bottom)):
            if abs(math.hypot(x - cx, y - cy) - r) <= half:
                return True
        return any(segment_distance(x, y, *s) <= half for s in self.strokes)


def design(size):
    """The shapes for one image size, in units of the image (0..1, y downwards)."""
    if size < 32:
        # Too small for the "8K": a larger "Z" alone.
        lo, hi = 0.0, 1.0
        glyphs = [Z(0.22, 0.2, 0.78, 0.8, 0.17)]
        return lo, hi, 0.2, glyphs
    lo, hi = 0.03, 0.97
    glyphs = [
        Z(0.21, 0.15, 0.79, 0.63, 0.12),
        EightK(0.5, 0.7, 0.8, 0.86, 0.055),
    ]
    return lo, hi, 0.2, glyphs


def render(size):
    """RGBA rows (top row first) of the icon at size x size pixels."""
    lo, hi, radius, glyphs = design(size)
    rim = max(1.0 / size, 0.012)
    ss = 8 if size <= 48 else 3
    n = ss * ss
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            acc = [0.0, 0.0, 0.0]
            alpha = 0
            for sy in range(ss):
                y = (py + (sy + 0.5) / ss) / size
                fill = tuple(t + (b - t) * y for t, b in zip(TOP, BOTTOM))
                for sx in range(ss):
                    x = (px + (sx + 0.5) / ss) / size
                    if not in_rounded_square(x, y, lo, hi, (hi - lo) * radius):
                        continue
                    alpha += 1
                    if any(g.contains(x, y) for g in glyphs):
                        c = WHITE
                    elif not in_rounded_square(x, y, lo + rim, hi - rim, (hi - lo) * radius - rim):
                        c = EDGE
                    else:
                        c = fill
                    acc[0] += c[0]
                    acc[1] += c[1]
                    acc[2] += c[2]
            if alpha == 0:
                row += b"\0\0\0\0"
            else:
                row += bytes(round(v / alpha) for v in acc)
                row.append(round(255 * alpha / n))
        rows.append(bytes(row))
    return rows


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\0" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def bmp_entry(size, rows):
    """The 32-bit DIB of an icon image: header, BGRA bottom-up, then the AND mask."""
    xor = bytearray()
    for r in reversed(rows):
        for i in range(0, len(r), 4):
            red, green, blue, a = r[i:i + 4]
            xor += bytes((blue, green, red, a))
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for r in reversed(rows):
        line = bytearray(mask_stride)
        for x in range(size):
            if r[x * 4 + 3] == 0:  # transparent where nothing is drawn
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(xor) + len(mask),
                         0, 0, 0, 0)
    return header + bytes(xor) + bytes(mask)


def ico(images):
    """images: (size, data) pairs in order."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    body = b""
    for size, data in images:
        dim = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        body += data
    return out + body


def preview(rendered):
    """One PNG: every size at its own size, then 16, 32 and 48 enlarged, on a light and a
    dark band."""
    scaled = [(s, 1) for s in SIZES] + [(16, 8), (32, 4), (48, 3)]
    gap = 8
    width = gap + sum(s * k + gap for s, k in scaled)
    band = max(s * k for s, k in scaled) + 2 * gap
    height = band * 2
    canvas = [bytearray() for _ in range(height)]
    for y in range(height):
        bg = (0xF0, 0xF0, 0xF0) if y < band else (0x20, 0x20, 0x20)
        canvas[y] = bytearray(bytes(bg + (255,)) * width)
    for b in range(2):
        x0 = gap
        for s, k in scaled:
            rows = rendered[s]
            for y in range(s * k):
                src = rows[y // k]
                dst = canvas[b * band + gap + y]
                for x in range(s * k):
                    r, g, bl, a = src[(x // k) * 4:(x // k) * 4 + 4]
                    i = (x0 + x) * 4
                    for c, v in enumerate((r, g, bl)):
                        dst[i + c] = (v * a + dst[i + c] * (255 - a)) // 255
            x0 += s * k + gap
    return png(width, height, [bytes(r) for r in canvas])


def main(argv):
    if len(argv) not in (2, 4) or (len(argv) == 4 and argv[2] != "--preview"):
        sys.stderr.write(__doc__)
        return 2
    rendered = {s: render(s) for s in SIZES}
    images = [(s, png(s, s, rendered[s]) if s >= 256 else bmp_entry(s, rendered[s]))
              for s in SIZES]
    with open(argv[1], "wb") as f:
        f.write(ico(images))
    if len(argv) == 4:
        with open(argv[3], "wb") as f:
            f.write(preview(rendered))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
