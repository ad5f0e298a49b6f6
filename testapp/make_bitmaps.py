#!/usr/bin/env python3
"""Makes Dravelin's bitmaps and icon: the six bitmap buttons (face and pressed face), the black
About background and the program icon, all as 16-colour pictures.

    make_bitmaps.py OUTDIR [--convert PROGRAM] [--font FONT]

The captions are rasterised by ImageMagick with a CJK font; everything else is drawn here.
"""
import argparse
import os
import struct
import subprocess
import sys

# The 16-colour palette in its usual order; entry 15 - i is the inverse of entry i.
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]
BLACK, MAROON, TEAL, SILVER, GREY, RED, LIME, YELLOW, BLUE, WHITE = 0, 1, 6, 7, 8, 9, 10, 11, 12, 15

# (file stem, caption, width, height, point size)
BUTTONS = [
    ("c", "压缩", 101, 27, 16),
    ("d", "解压", 101, 27, 16),
    ("i", "版本信息", 101, 27, 16),
    ("s", "原始文件路径", 92, 21, 12),
    ("m", "压缩文件路径", 92, 21, 12),
    ("de", "解压文件路径", 92, 21, 12),
]

ABOUT_SIZE = (300, 250)


def dib_4bit(pixels, width, height, palette, mask_rows=False):
    """BITMAPINFOHEADER, palette and bottom-up 4-bit rows (plus an empty AND mask for icons)."""
    stride = ((width * 4 + 31) // 32) * 4
    rows = bytearray()
    for y in range(height - 1, -1, -1):
        row = bytearray(stride)
        for x in range(width):
            v = pixels[y][x] & 15
            row[x // 2] |= v << 4 if x % 2 == 0 else v
        rows += row
    header_height = height * 2 if mask_rows else height
    info = struct.pack("<IiiHHIIiiII", 40, width, header_height, 1, 4, 0, len(rows), 0, 0, 16, 0)
    pal = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in palette)
    data = info + pal + bytes(rows)
    if mask_rows:
        data += bytes(((width + 31) // 32) * 4 * height)
    return data


def write_bmp(path, pixels, width, height, palette=PALETTE):
    dib = dib_4bit(pixels, width, height, palette)
    offset = 14 + 40 + 16 * 4
    with open(path, "wb") as f:
        f.write(struct.pack("<2sIHHI", b"BM", 14 + len(dib), 0, 0, offset) + dib)


def write_ico(path, images):
    """images: list of (pixels, size)."""
    entries, blobs = b"", b""
    offset = 6 + 16 * len(images)
    for pixels, size in images:
        dib = dib_4bit(pixels, size, size, PALETTE, mask_rows=True)
        entries += struct.pack("<BBBBHHII", size, size, 16, 0, 1, 4, len(dib), offset)
        blobs += dib
        offset += len(dib)
    with open(path, "wb") as f:
        f.write(struct.pack("<HHH", 0, 1, len(images)) + entries + blobs)


def read_pgm(data):
    """Binary PGM (P5) as rows of booleans (ink where bright)."""
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        start = pos
        while not data[pos:pos + 1].isspace():
            pos += 1
        fields.append(data[start:pos])
    if fields[0] != b"P5":
        raise ValueError("not a binary PGM")
    width, height, maxval = int(fields[1]), int(fields[2]), int(fields[3])
    pos += 1
    size = 2 if maxval > 255 else 1
    if len(data) < pos + width * height * size:
        raise ValueError("short PGM")
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            at = pos + (y * width + x) * size
            v = data[at] if size == 1 else (data[at] << 8) | data[at + 1]
            row.append(v * 2 > maxval)
        rows.append(row)
    return rows


def render_caption(convert, font, text, point_size):
    """The caption's ink, trimmed to its bounding box."""
    out = subprocess.run(
        [convert, "-background", "black", "-fill", "white", "-font", font, "-pointsize", str(point_size),
         "label:" + text, "-threshold", "50%", "-depth", "8", "pgm:-"],
        check=True, stdout=subprocess.PIPE).stdout
    ink = read_pgm(out)
    ys = [y for y, row in enumerate(ink) if any(row)]
    xs = [x for x in range(len(ink[0])) if any(row[x] for row in ink)]
    if not ys:
        raise ValueError("caption rendered empty: " + text)
    return [row[xs[0]:xs[-1] + 1] for row in ink[ys[0]:ys[-1] + 1]]


def button_face(ink, width, height):
    """Green caption on red inside a raised two-pixel frame, white above and left, black below and right."""
    px = [[RED] * width for _ in range(height)]
    for d in range(2):
        for x in range(d, width - d):
            px[d][x] = WHITE
            px[height - 1 - d][x] = BLACK
        for y in range(d, height - d):
            px[y][d] = WHITE
            px[y][width - 1 - d] = BLACK
    ih, iw = len(ink), len(ink[0])
    if iw > width - 6 or ih > height - 6:
        raise ValueError("caption does not fit its button")
    ox, oy = (width - iw) // 2, (height - ih) // 2
    for y in range(ih):
        for x in range(iw):
            if ink[y][x]:
                px[oy + y][ox + x] = LIME
    return px


def icon_pixels(size):
    """A wavelet band layout: the low band quartered twice, on a black-edged square."""
    px = [[RED] * size for _ in range(size)]
    s = size

    def rect(x0, y0, x1, y1, colour):
        for y in range(y0, y1):
            for x in range(x0, x1):
                px[y][x] = colour

    # Detail bands of three levels, each level in its own colour.
    half = s // 2
    rect(half, 0, s, half, MAROON)
    rect(0, half, half, s, MAROON)
    rect(half, half, s, s, RED)
    q = half // 2
    rect(q, 0, half, q, TEAL)
    rect(0, q, q, half, TEAL)
    rect(q, q, half, half, BLUE)
    e = q // 2
    rect(e, 0, q, e, LIME)
    rect(0, e, e, q, LIME)
    rect(e, e, q, q, GREY)
    rect(0, 0, e, e, YELLOW)
    # Band borders: each level's cross spans its own low band.
    for edge, span in ((half, s), (q, half), (e, q)):
        for i in range(span):
            px[edge][i] = WHITE
            px[i][edge] = WHITE
    for i in range(s):
        px[0][i] = px[s - 1][i] = px[i][0] = px[i][s - 1] = BLACK
    return px


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("outdir")
    ap.add_argument("--convert", default="convert")
    ap.add_argument("--font", default="WenQuanYi-Zen-Hei-Sharp")
    args = ap.parse_args()
    os.makedirs(args.outdir, exist_ok=True)

    pressed_palette = PALETTE[::-1]
    for stem, caption, width, height, points in BUTTONS:
        face = button_face(render_caption(args.convert, args.font, caption, points), width, height)
        write_bmp(os.path.join(args.outdir, stem + "u.bmp"), face, width, height)
        write_bmp(os.path.join(args.outdir, stem + "d.bmp"), face, width, height, pressed_palette)

    w, h = ABOUT_SIZE
    write_bmp(os.path.join(args.outdir, "about.bmp"), [[BLACK] * w for _ in range(h)], w, h)
    write_ico(os.path.join(args.outdir, "dravelin.ico"), [(icon_pixels(32), 32), (icon_pixels(16), 16)])
    return 0


if __name__ == "__main__":
    sys.exit(main())
