#!/usr/bin/env bash
# Writes the seed corpora of every fuzz target with our own tools.
#   make_corpus.sh BUILD_DIR OUT_DIR
# BUILD_DIR holds the fuzz build (kv_mkimage, kv_tiffgen, kv_korvanta, kv_seedgen); OUT_DIR/<target>/
# receives the seeds of each target.
set -euo pipefail
build=$1
out=$2
mkimage=$build/kv_mkimage
tiffgen=$build/kv_tiffgen
kv=$build/kv_korvanta
seedgen=$build/kv_seedgen
# The tools are sanitizer builds; their seeds must not depend on leak checks at exit.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}

rm -rf "$out"
for t in bmp_read tiff_read compress_file decompress_file decompress_memory decode_tile roundtrip_memory rate_memory reader; do
  mkdir -p "$out/fuzz_$t"
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# BMP: grey and colour, row strides with and without fill bytes, one tile and several.
for spec in "16 16 grey" "16 16 colour" "5 3 grey" "3 5 colour" "33 17 grey" "1 1 colour" "250 4 grey" \
            "300 2 colour" "260 1 grey" "7 270 grey"; do
  set -- $spec
  "$mkimage" "$1" "$2" "$3" "$out/fuzz_bmp_read/$1x$2-$3.bmp" --seed "$1"
done

# TIFF: each compression, depth, byte order, orientation, strip layout, palette and the GeoTIFF tags.
n=0
tiff() {  # tiffgen options...
  "$tiffgen" "$out/fuzz_tiff_read/t$n.tif" --seed "$n" "$@"
  n=$((n + 1))
}
tiff --width 16 --height 16
tiff --width 9 --height 7 --compression packbits --rows-per-strip 3
tiff --width 21 --height 10 --bits 1 --compression huffman --rows-per-strip 4
tiff --width 21 --height 10 --bits 1 --photometric 0
tiff --width 12 --height 6 --bits 4 --palette
tiff --width 11 --height 5 --bits 2 --photometric 2
tiff --width 8 --height 8 --bits 16 --big-endian --rows-per-strip 3
tiff --width 10 --height 6 --samples 3 --compression packbits --orientation 2
tiff --width 10 --height 6 --samples 3 --orientation 3 --rows-per-strip 2
tiff --width 13 --height 9 --orientation 4 --no-byte-counts --rows-per-strip 4
tiff --width 16 --height 12 --palette --big-endian
tiff --width 15 --height 15 --samples 3 --geo
tiff --width 15 --height 15 --geo --tiepoints 2 --orientation 3
tiff --width 300 --height 3 --compression packbits --rows-per-strip 1
tiff --width 8 --height 8 --compression 5
tiff --width 20 --height 20 --smooth --compression huffman --bits 1

# Whole image files for the compression target: the BMP and TIFF seeds together.
cp "$out"/fuzz_bmp_read/* "$out"/fuzz_tiff_read/* "$out/fuzz_compress_file/"

# Compressed files: from both kinds, lossless, lossy ratio and quality, with and without thumbnail.
c=0
cmpfile() {  # source, options...
  local src=$1; shift
  "$kv" compress "$src" "$out/fuzz_decompress_file/c$c.cmp" --threads 1 --quiet "$@"
  c=$((c + 1))
}
cmpfile "$out/fuzz_bmp_read/16x16-grey.bmp"
cmpfile "$out/fuzz_bmp_read/16x16-colour.bmp" --ratio 4
cmpfile "$out/fuzz_bmp_read/33x17-grey.bmp" --quality 7
cmpfile "$out/fuzz_bmp_read/300x2-colour.bmp"
cmpfile "$out/fuzz_bmp_read/7x270-grey.bmp" --ratio 20
cmpfile "$out/fuzz_tiff_read/t0.tif"
cmpfile "$out/fuzz_tiff_read/t7.tif" --quality 3
cmpfile "$out/fuzz_tiff_read/t11.tif"
cmpfile "$out/fuzz_tiff_read/t4.tif"

# Memory streams: grey and colour rasters of one tile and of several, lossless and lossy.
m=0
stream() {  # width, height, grey|colour, options...
  local w=$1 h=$2 kind=$3; shift 3
  local bands=1
  [ "$kind" = colour ] && bands=3
  "$mkimage" "$w" "$h" "$kind" "$work/r$m.raw" --raw --seed "$m"
  "$kv" mem-compress --width "$w" --height "$h" --bands "$bands" --threads 1 --quiet "$@" \
    "$work/r$m.raw" "$out/fuzz_decompress_memory/s$m.kvs"
  m=$((m + 1))
}
stream 16 16 grey
stream 16 16 colour --ratio 3
stream 40 9 grey --quality 5
stream 260 257 grey --ratio 30
stream 300 20 colour --quality 9
stream 1 1 grey
stream 2 5 colour

"$seedgen" tiles "$out/fuzz_decode_tile"
"$seedgen" roundtrip "$out/fuzz_roundtrip_memory"
"$seedgen" rate "$out/fuzz_rate_memory"

# Reproducing inputs of past findings (tests/regressions/) join the seeds of the targets that read them.
regressions=$(cd "$(dirname "$0")/.." && pwd)/tests/regressions
for f in "$regressions"/*; do
  case $f in
    *.bmp) cp "$f" "$out/fuzz_bmp_read/" && cp "$f" "$out/fuzz_compress_file/" ;;
    *.tif) cp "$f" "$out/fuzz_tiff_read/" && cp "$f" "$out/fuzz_compress_file/" ;;
    *.cmp) cp "$f" "$out/fuzz_decompress_file/" ;;
    *.kvs) cp "$f" "$out/fuzz_decompress_memory/" ;;
    *.tile) cp "$f" "$out/fuzz_decode_tile/" ;;
    *.png) mkdir -p "$out/fuzz_import_read" && cp "$f" "$out/fuzz_import_read/" ;;
  esac
done

# The reader: every compressed file and memory stream behind 8 selector bytes (cache size, then
# level and window of three reads).
n=0
for f in "$out"/fuzz_decompress_file/* "$out"/fuzz_decompress_memory/*; do
  for prefix in '\x03\x00\xff\x29\x5a\xf7\x33\x11' '\x00\x2d\x86\x0c\x01\x45\xc0\x1e'; do
    { printf "$prefix"; cat "$f"; } >"$out/fuzz_reader/r$n"
    n=$((n + 1))
  done
done
# Import readers: the TIFF seeds, the same image in the compressions libtiff writes, and small
# PNG, JPEG and PNM files where the tools to make them are installed.
mkdir -p "$out/fuzz_import_read"
cp "$out"/fuzz_tiff_read/* "$out/fuzz_import_read/"
printf 'P5\n4 3\n255\n0123456789AB' >"$out/fuzz_import_read/p5.pgm"
printf 'P6\n2 2\n15\n\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c' >"$out/fuzz_import_read/p6.ppm"
printf 'P3\n2 1\n255\n1 2 3 4 5 6\n' >"$out/fuzz_import_read/p3.ppm"
printf 'P1\n3 2\n1 0 1\n0 1 0\n' >"$out/fuzz_import_read/p1.pbm"
if command -v tiffcp >/dev/null; then
  for c in lzw:2 zip jpeg g4 packbits; do
    src=$out/fuzz_tiff_read/t11.tif
    case $c in g4) src=$out/fuzz_tiff_read/t3.tif ;; esac
    tiffcp -c "$c" "$src" "$out/fuzz_import_read/c-${c%%:*}.tif" 2>/dev/null || true
  done
  tiffcp -t -w 16 -l 16 -c zip "$out/fuzz_tiff_read/t11.tif" "$out/fuzz_import_read/tiled.tif" 2>/dev/null || true
  tiffcp -p separate "$out/fuzz_tiff_read/t11.tif" "$out/fuzz_import_read/planar.tif" 2>/dev/null || true
  tiffcp -8 "$out/fuzz_tiff_read/t0.tif" "$out/fuzz_import_read/big.tif" 2>/dev/null || true
fi
if command -v convert >/dev/null; then
  base=$out/fuzz_import_read/p6.ppm
  convert "$base" png24:"$out/fuzz_import_read/rgb.png" 2>/dev/null || true
  convert "$base" -colors 3 png8:"$out/fuzz_import_read/palette.png" 2>/dev/null || true
  convert "$base" -alpha set png32:"$out/fuzz_import_read/alpha.png" 2>/dev/null || true
  convert "$base" -interlace PNG png24:"$out/fuzz_import_read/interlaced.png" 2>/dev/null || true
  convert "$base" "$out/fuzz_import_read/rgb.jpg" 2>/dev/null || true
  convert "$base" -interlace JPEG "$out/fuzz_import_read/progressive.jpg" 2>/dev/null || true
fi

for d in "$out"/*/; do
  printf '%-26s %3d seeds\n' "$(basename "$d")" "$(ls "$d" | wc -l)"
done
