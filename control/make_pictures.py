#!/usr/bin/env python3
"""Draws the control's toolbox bitmap (16 x 15) and icon (32 x 32 and 16 x 16), 16 colours each.

The picture: a framed square split like a three-level wavelet decomposition, the smallest
(lowest) band filled red. Usage: make_pictures.py OUTDIR
"""
import struct
import sys

# The standard 16-colour palette as (r, g, b).
PALETTE = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
           (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255),
           (255, 0, 255), (0, 255, 255), (255, 255, 255)]
BLACK, NAVY, GREY, RED, WHITE, YELLOW = 0, 4, 7, 9, 15, 11
TRANSPARENT = -1


def draw(width, height):
    """Rows of colour indices, top row first; TRANSPARENT outside the picture."""
    side = min(width, height) - 1
    x0 = (width - side) // 2
    y0 = (height - side) // 2
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            u, v = x - x0, y - y0
            if not (0 <= u < side and 0 <= v < side):
                row.append(TRANSPARENT)
                continue
            colour = WHITE
            size = side
            # Frame and band borders, one level per halving of the top-left quadrant.
            for _ in range(3):
                if u in (0, size - 1) or v in (0, size - 1):
                    colour = NAVY
                    break
                half = size // 2
                if u == half or v == half:
                    colour = NAVY
                    break
                if u < half and v < half:
                    size = half + 1
                    continue
                if u > half and v > half:
                    colour = YELLOW if size == side else WHITE
                break
            else:
                colour = RED
            row.append(colour)
        rows.append(row)
    return rows


def palette_bytes():
    return b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in PALETTE)


def pack4(row):
    out = bytearray()
    for i in range(0, len(row), 2):
        hi = row[i]
        lo = row[i + 1] if i + 1 < len(row) else 0
        out.append((hi << 4) | lo)
    while len(out) % 4:
        out.append(0)
    return bytes(out)


def pack_mask(row):
    out = bytearray((len(row) + 7) // 8)
    for i, c in enumerate(row):
        if c == TRANSPARENT:
            out[i // 8] |= 0x80 >> (i % 8)
    while len(out) % 4:
        out.append(0)
    return bytes(out)


def dib(rows, width, height, with_mask):
    colour_rows = [[GREY if c == TRANSPARENT and not with_mask else (0 if c == TRANSPARENT else c) for c in r]
                   for r in rows]
    bits = b"".join(pack4(r) for r in reversed(colour_rows))
    mask = b"".join(pack_mask(r) for r in reversed(rows)) if with_mask else b""
    header = struct.pack("<IiiHHIIiiII", 40, width, height * 2 if with_mask else height, 1, 4, 0,
                         len(bits) + len(mask), 0, 0, 16, 0)
    return header + palette_bytes() + bits + mask


def bitmap_file(width, height):
    body = dib(draw(width, height), width, height, False)
    offset = 14 + 40 + 16 * 4
    return struct.pack("<2sIHHI", b"BM", 14 + len(body), 0, 0, offset) + body


def icon_file(sizes):
    images = [dib(draw(s, s), s, s, True) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for s, img in zip(sizes, images):
        out += struct.pack("<BBBBHHII", s, s, 16, 0, 1, 4, len(img), offset)
        offset += len(img)
    return out + b"".join(images)


def main():
    outdir = sys.argv[1]
    with open(f"{outdir}/korvanta_toolbox.bmp", "wb") as f:
        f.write(bitmap_file(16, 15))
    with open(f"{outdir}/korvanta.ico", "wb") as f:
        f.write(icon_file([32, 16]))


if __name__ == "__main__":
    main()
