#!/usr/bin/env bash
# Makes the benchmark pictures from photographs shipped in a Debian package (KDE Plasma wallpapers): a 4096 x 4096 8-bit grey
# mosaic and a 4096 x 3072 24-bit colour mosaic, each as BMP and as PGM/PPM for the other codecs.
#   bench/make_images.sh OUTDIR
set -euo pipefail
out=${1:?usage: make_images.sh OUTDIR}
mkdir -p "$out"
[ -s "$out/grey.bmp" ] && [ -s "$out/colour.bmp" ] && [ -s "$out/grey.pgm" ] && [ -s "$out/colour.ppm" ] && exit 0
command -v convert >/dev/null || apt-get install -y -qq --no-install-recommends imagemagick >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get download plasma-workspace-wallpapers >/dev/null 2>&1)
dpkg-deb -x "$work"/plasma-workspace-wallpapers_*.deb "$work/x"
wp="$work/x/usr/share/wallpapers"
pic() { ls -S "$wp/$1/contents/images/"* | head -n 1; }
# Crops of photographs at native resolution (no scaling), tiled into mosaics.
crop() {  # name geometry output
  convert "$(pic "$1")" -gravity center -crop "$2+0+0" +repage "$3"
}
i=0
for n in BytheWater ColdRipple EveningGlow Path FallenLeaf OneStandsOut; do
  h=1365; [ $i -eq 0 ] && h=1366
  crop "$n" "2048x$h" "$work/g$i.png"; i=$((i + 1))
done
convert \( "$work/g0.png" "$work/g1.png" +append \) \( "$work/g2.png" "$work/g3.png" +append \) \
        \( "$work/g4.png" "$work/g5.png" +append \) -append -colorspace Gray -depth 8 -type Grayscale "$work/grey.png"
i=0
for n in EveningGlow FallenLeaf Path OneStandsOut; do
  crop "$n" 2048x1536 "$work/c$i.png"; i=$((i + 1))
done
convert \( "$work/c0.png" "$work/c1.png" +append \) \( "$work/c2.png" "$work/c3.png" +append \) -append \
        -depth 8 -type TrueColor "$work/colour.png"
convert "$work/grey.png" -depth 8 "$out/grey.pgm"
convert "$work/colour.png" -depth 8 "$out/colour.ppm"
# BMPs with the same samples: grey with an identity palette, colour as B, G, R; rows bottom-up.
python3 - "$out/grey.pgm" "$out/grey.bmp" "$out/colour.ppm" "$out/colour.bmp" <<'PY'
import struct, sys
def pnm_to_bmp(src, dst):
    data = open(src, 'rb').read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace(): pos += 1
        start = pos
        while not data[pos:pos + 1].isspace(): pos += 1
        fields.append(data[start:pos])
    pos += 1
    magic, w, h = fields[0], int(fields[1]), int(fields[2])
    bands = 3 if magic == b'P6' else 1
    pixels = data[pos:pos + w * h * bands]
    stride = (w * bands + 3) & ~3
    palette = b''.join(bytes((i, i, i, 0)) for i in range(256)) if bands == 1 else b''
    offset = 54 + len(palette)
    rows = []
    for y in range(h - 1, -1, -1):
        row = pixels[y * w * bands:(y + 1) * w * bands]
        if bands == 3:
            row = bytes(b for i in range(0, len(row), 3) for b in (row[i + 2], row[i + 1], row[i]))
        rows.append(row + bytes(stride - w * bands))
    body = b''.join(rows)
    head = struct.pack('<2sIHHI', b'BM', offset + len(body), 0, 0, offset)
    info = struct.pack('<IiiHHIIiiII', 40, w, h, 1, bands * 8, 0, len(body), 2835, 2835, 0, 0)
    open(dst, 'wb').write(head + info + palette + body)
pnm_to_bmp(sys.argv[1], sys.argv[2])
pnm_to_bmp(sys.argv[3], sys.argv[4])
PY
identify "$out"/grey.bmp "$out"/colour.bmp
