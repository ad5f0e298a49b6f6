#!/usr/bin/env python3
"""File and screenshot checks of the Dravelin GUI test. Each prints one "ok"/"FAIL" line.

    checks.py rows NAME A.bmp B.bmp          same size, depth and pixel rows
    checks.py colours NAME SHOT RECT SPEC... the window area of SHOT holds each colour SPEC
                                             (RRGGBB:MIN_FRACTION, e.g. e60000:0.3)
    checks.py moved NAME SHOT1 SHOT2 RECT    the window area differs between the two shots
    checks.py bitmaps NAME DIR               the generated button faces, pressed faces and background
RECT is a file "x y w h" as the driver wrote it with its screenshot request.
"""
import struct
import subprocess
import sys


def bmp_colours(path):
    """(width, height, bits), rows of RGB triples of a 4-bit BMP."""
    with open(path, "rb") as f:
        data = f.read()
    (width, height, bits), rows = bmp_rows(path)
    if bits != 4:
        raise ValueError(path + ": %d bits per pixel, not 4" % bits)
    palette = [tuple(data[54 + 4 * i: 54 + 4 * i + 3][::-1]) for i in range(16)]
    pixels = []
    for row in rows[::-1]:  # top row first
        pixels.append([palette[(row[x // 2] >> (4 if x % 2 == 0 else 0)) & 15] for x in range(width)])
    return (width, height, bits), pixels


RED, LIME, WHITE, BLACK = (255, 0, 0), (0, 255, 0), (255, 255, 255), (0, 0, 0)
TEAL, PURPLE = (0, 128, 128), (128, 0, 128)
# Face colour -> pressed colour: the inverse within the 16-colour palette.
PRESSED = {RED: TEAL, LIME: PURPLE, WHITE: BLACK, BLACK: WHITE}
BUTTONS = [("c", 101, 27), ("d", 101, 27), ("i", 101, 27), ("s", 92, 21), ("m", 92, 21), ("de", 92, 21)]


def check_bitmaps(directory):
    problems = []
    for stem, width, height in BUTTONS:
        (fu, face), (fd, pressed) = bmp_colours("%s/%su.bmp" % (directory, stem)), \
            bmp_colours("%s/%sd.bmp" % (directory, stem))
        if fu[:2] != (width, height) or fd[:2] != (width, height):
            problems.append("%s: sizes %s, %s" % (stem, fu, fd))
            continue
        used = {p for row in face for p in row}
        if not used <= set(PRESSED) or LIME not in used or WHITE not in used or BLACK not in used:
            problems.append("%s: face colours %s" % (stem, sorted(used)))
        if sum(row.count(RED) for row in face) * 2 < width * height:
            problems.append("%s: red is not the background" % stem)
        if any(PRESSED.get(face[y][x]) != pressed[y][x] for y in range(height) for x in range(width)):
            problems.append("%s: pressed face is not the inverted face" % stem)
    (fa, about) = bmp_colours(directory + "/about.bmp")
    if fa[:2] != (300, 250) or any(p != BLACK for row in about for p in row):
        problems.append("about.bmp: %s, not all black" % (fa,))
    return problems


def bmp_rows(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 54 or data[:2] != b"BM":
        raise ValueError(path + ": not a BMP file")
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height, _, bits = struct.unpack_from("<iiHH", data, 18)
    height = abs(height)
    stride = ((width * bits + 31) // 32) * 4
    used = (width * bits + 7) // 8
    if offset + stride * height > len(data):
        raise ValueError(path + ": pixel data cut short")
    rows = [data[offset + y * stride: offset + y * stride + used] for y in range(height)]
    return (width, height, bits), rows


def window_pixels(shot, rect_file, convert="convert"):
    with open(rect_file) as f:
        x, y, w, h = (int(v) for v in f.read().split()[:4])
    out = subprocess.run([convert, shot, "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", "-depth", "8", "ppm:-"],
                         check=True, stdout=subprocess.PIPE).stdout
    # P6 header: magic, width, height, maxval, one whitespace byte.
    fields, pos = [], 0
    while len(fields) < 4:
        while out[pos:pos + 1].isspace():
            pos += 1
        start = pos
        while not out[pos:pos + 1].isspace():
            pos += 1
        fields.append(out[start:pos])
    pos += 1
    pw, ph = int(fields[1]), int(fields[2])
    raw = out[pos:pos + pw * ph * 3]
    return [raw[i:i + 3] for i in range(0, len(raw), 3)]


def report(ok, name, detail=""):
    print("%s %s%s" % ("ok  " if ok else "FAIL", name, (": " + detail) if detail and not ok else ""))
    return 0 if ok else 1


def main(argv):
    kind, name = argv[1], argv[2]
    try:
        if kind == "rows":
            (fa, ra), (fb, rb) = bmp_rows(argv[3]), bmp_rows(argv[4])
            differing = sum(1 for a, b in zip(ra, rb) if a != b)
            return report(fa == fb and differing == 0, name,
                          "format %s vs %s, %d rows differ" % (fa, fb, differing))
        if kind == "colours":
            pixels = window_pixels(argv[3], argv[4])
            total = max(len(pixels), 1)
            missing = []
            for spec in argv[5:]:
                colour, fraction = spec.split(":")
                want = bytes.fromhex(colour)
                share = sum(1 for p in pixels if p == want) / total
                if share < float(fraction):
                    missing.append("%s %.4f < %s" % (colour, share, fraction))
            return report(not missing, name, "; ".join(missing))
        if kind == "bitmaps":
            problems = check_bitmaps(argv[3])
            return report(not problems, name, "; ".join(problems))
        if kind == "moved":
            a = window_pixels(argv[3], argv[5])
            b = window_pixels(argv[4], argv[5])
            changed = sum(1 for p, q in zip(a, b) if p != q)
            return report(len(a) == len(b) and changed > 0, name, "%d pixels changed" % changed)
    except (OSError, ValueError, subprocess.CalledProcessError) as e:
        return report(False, name, str(e))
    print("usage: see the head of this file", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
