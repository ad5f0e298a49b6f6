#!/usr/bin/env bash
# Imports of the files the built-in readers refuse, checked against real tools: every source is
# generated here with GDAL, libtiff's tools, ImageMagick or netpbm, compressed losslessly,
# decompressed, and compared by pixels (gdalinfo -checksum, ImageMagick compare) and, for
# GeoTIFFs, by geotransform and CRS.
#   tests/import/run.sh [KORVANTA]   (default: build/cli/korvanta)
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
kv=$(realpath "${1:-$root/build/cli/korvanta}")
for tool in gdal_translate gdalinfo tiffcp tiffset convert compare identify pnmdepth; do
  command -v "$tool" >/dev/null || { echo "missing tool: $tool" >&2; exit 1; }
done
# A sanitizer finding must not pass for the status 1 of a refused file.
export ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}exitcode=86
export UBSAN_OPTIONS=${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}exitcode=86
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# Scratch files of the import and the writer go to TMPDIR or beside the output: both are watched.
export TMPDIR="$dir/tmp"
mkdir "$TMPDIR" "$dir/work"
cd "$dir/work"
passed=0
failed=0
pass() { passed=$((passed + 1)); }
fail() { failed=$((failed + 1)); echo "FAIL: $*"; }

checksums() { gdalinfo -checksum "$1" 2>/dev/null | sed -n 's/.*Checksum=\([0-9]*\).*/\1/p' | tr '\n' ' '; }
geo() { gdalinfo -json "$1" 2>/dev/null | /usr/bin/python3 -c '
import json, sys
j = json.load(sys.stdin)
print(j.get("geoTransform"), j.get("coordinateSystem", {}).get("wkt", ""))'; }
pixel_diff() { compare -quiet -metric AE "$1" "$2" null: 2>&1; }
leftovers() { { ls -A "$TMPDIR"; ls -A | grep '^\.'; } | grep -c . || true; }

# --- sources ---------------------------------------------------------------------------------
convert -seed 7 -size 301x203 plasma: -depth 8 colour.ppm
convert colour.ppm -colorspace Gray -depth 8 grey.pgm
geo_opts=(-q -a_srs EPSG:32633 -a_ullr 500000 4100000 530100 4079700)
gdal_translate "${geo_opts[@]}" colour.ppm geo.tif
gdal_translate "${geo_opts[@]}" grey.pgm geogrey.tif

# --- TIFF: name | how to make it | how to compare ----------------------------------------------
tiff_cases=(
  "lzw|gdal_translate -q -co COMPRESS=LZW geo.tif lzw.tif|checksum"
  "lzw-predictor|gdal_translate -q -co COMPRESS=LZW -co PREDICTOR=2 geo.tif lzw-predictor.tif|checksum"
  "deflate|gdal_translate -q -co COMPRESS=DEFLATE geo.tif deflate.tif|checksum"
  "zstd|gdal_translate -q -co COMPRESS=ZSTD geo.tif zstd.tif|checksum"
  "jpeg|gdal_translate -q -co COMPRESS=JPEG geo.tif jpeg.tif|checksum"
  "jpeg-ycbcr|gdal_translate -q -co COMPRESS=JPEG -co PHOTOMETRIC=YCBCR geo.tif jpeg-ycbcr.tif|checksum"
  "tiled256|gdal_translate -q -co TILED=YES -co BLOCKXSIZE=256 -co BLOCKYSIZE=256 -co COMPRESS=LZW geo.tif tiled256.tif|checksum"
  "tiled512|gdal_translate -q -co TILED=YES -co BLOCKXSIZE=512 -co BLOCKYSIZE=512 -co COMPRESS=DEFLATE geo.tif tiled512.tif|checksum"
  "bigtiff|gdal_translate -q -co BIGTIFF=YES geo.tif bigtiff.tif|checksum"
  "planar|gdal_translate -q -co INTERLEAVE=BAND geo.tif planar.tif|checksum"
  "planar-lzw-tiled|gdal_translate -q -co INTERLEAVE=BAND -co TILED=YES -co COMPRESS=LZW geo.tif planar-lzw-tiled.tif|checksum"
  "grey-deflate|gdal_translate -q -co COMPRESS=DEFLATE geogrey.tif grey-deflate.tif|checksum"
  "grey16-lzw|gdal_translate -q -ot UInt16 -scale 0 255 0 65535 -co COMPRESS=LZW geogrey.tif grey16-lzw.tif|checksum"
  "palette-lzw|convert colour.ppm -colors 40 -type Palette -compress None pal.tif && tiffcp -c lzw pal.tif palette-lzw.tif|checksum"
  "g3|convert grey.pgm -threshold 50% -depth 1 -compress None bw.tif && tiffcp -c g3 bw.tif g3.tif|compare"
  "g4|convert grey.pgm -threshold 50% -type Bilevel -compress Group4 g4.tif|compare"
  "multipage|tiffcp -c lzw geo.tif bw.tif multipage.tif|checksum"
  "grey4-lzw|convert grey.pgm -depth 4 -compress LZW grey4-lzw.tif|compare"
  "bottom-up|tiffcp -c lzw geo.tif bottom-up.tif && tiffset -s 274 4 bottom-up.tif|compare -flip"
  "mirrored|tiffcp -c lzw geo.tif mirrored.tif && tiffset -s 274 2 mirrored.tif|compare -flop"
)
for entry in "${tiff_cases[@]}"; do
  IFS='|' read -r name make how <<<"$entry"
  if ! eval "$make" >/dev/null 2>&1; then fail "$name: could not make the source"; continue; fi
  src=$name.tif
  if ! "$kv" compress "$src" "$name.cmp" --quiet >"$name.log" 2>&1; then fail "$name: compress: $(cat "$name.log")"; continue; fi
  if ! "$kv" decompress "$name.cmp" "$name.out.tif" --quiet >>"$name.log" 2>&1; then fail "$name: decompress"; continue; fi
  if [ "$how" = checksum ]; then
    # The first page of a multi-page file is the one stored.
    want=$(checksums "$src" | cut -d' ' -f1-3)
    got=$(checksums "$name.out.tif" | cut -d' ' -f1-3)
    [ -n "$want" ] && [ "$want" = "$got" ] && pass || fail "$name: checksums $want vs $got"
  else
    # The reference of a file with an Orientation tag is its rows put upright.
    ref="$src[0]"
    if [ "$how" != compare ]; then ref=$name.ref.png; convert -quiet "$src" ${how#compare } "$ref"; fi
    ae=$(pixel_diff "$ref" "$name.out.tif")
    [ "$ae" = 0 ] && pass || fail "$name: $ae pixels differ"
  fi
  case $name in grey*|palette*|g3|g4) ;; *)
    [ "$(geo "$src")" = "$(geo "$name.out.tif")" ] && pass || fail "$name: georeferencing differs" ;;
  esac
  [ "$("$kv" info "$name.cmp" --json | sed -n 's/.*"source_format":"\([A-Za-z]*\)".*/\1/p')" != BMP ] && pass ||
    fail "$name: not stored as TIFF"
done

# A file the built-in reader takes goes through it unchanged: same stored bytes as with --kind tiff.
"$kv" compress geo.tif auto.cmp --quiet && "$kv" compress geo.tif forced.cmp --kind tiff --quiet
cmp -s auto.cmp forced.cmp && pass || fail "built-in TIFF: stored bytes differ between detected and forced kind"

# --- PNG, JPEG, PNM: stored as BMP ----------------------------------------------------------
raster_cases=(
  "png-rgb.png|convert colour.ppm png24:png-rgb.png"
  "png-grey.png|convert grey.pgm -define png:color-type=0 png-grey.png"
  "png-palette.png|convert colour.ppm -colors 50 png8:png-palette.png"
  "png-interlaced.png|convert colour.ppm -interlace PNG png24:png-interlaced.png"
  "png-grey2.png|convert grey.pgm -depth 2 -define png:color-type=0 -define png:bit-depth=2 png-grey2.png"
  "jpeg-rgb.jpg|convert colour.ppm -quality 90 jpeg-rgb.jpg"
  "jpeg-grey.jpg|convert grey.pgm -quality 90 jpeg-grey.jpg"
  "jpeg-progressive.jpg|convert colour.ppm -interlace JPEG jpeg-progressive.jpg"
  "p6.ppm|cp colour.ppm p6.ppm"
  "p5.pgm|cp grey.pgm p5.pgm"
  "p3.ppm|convert colour.ppm -compress none p3.ppm"
  "p2.pgm|convert grey.pgm -compress none p2.pgm"
  "p4.pbm|convert grey.pgm -threshold 50% p4.pbm"
  "p1.pbm|convert grey.pgm -threshold 50% -compress none p1.pbm"
  "p5-maxval15.pgm|pnmdepth 15 grey.pgm >p5-maxval15.pgm"
)
for entry in "${raster_cases[@]}"; do
  IFS='|' read -r src make <<<"$entry"
  if ! eval "$make" >/dev/null 2>&1; then fail "$src: could not make the source"; continue; fi
  if ! "$kv" compress "$src" "$src.cmp" --quiet >"$src.log" 2>&1; then fail "$src: compress: $(cat "$src.log")"; continue; fi
  [ "$("$kv" info "$src.cmp" --json | sed -n 's/.*"source_format":"\([A-Za-z]*\)".*/\1/p')" = BMP ] && pass ||
    fail "$src: not stored as BMP"
  for out in out.png out.bmp out.tif; do
    "$kv" decompress "$src.cmp" "$src.$out" --quiet || { fail "$src: decompress to $out"; continue; }
    ae=$(pixel_diff "$src" "$src.$out")
    [ "$ae" = 0 ] && pass || fail "$src -> $out: $ae pixels differ"
  done
  [ "$(identify -format %m "$src.out.png")" = PNG ] && pass || fail "$src: out.png is not a PNG"
done

# --format wins over the extension; a stored TIFF converts to PNG and BMP.
"$kv" decompress lzw.cmp lzw.as-png.img --format png --quiet && [ "$(identify -format %m lzw.as-png.img)" = PNG ] &&
  [ "$(pixel_diff lzw.tif lzw.as-png.img)" = 0 ] && pass || fail "--format png"
"$kv" decompress lzw.cmp lzw.out.bmp --quiet && identify -format %m lzw.out.bmp | grep -q '^BMP' &&
  [ "$(pixel_diff lzw.tif lzw.out.bmp)" = 0 ] && pass || fail "stored TIFF to BMP"
"$kv" decompress g4.cmp g4.out.png --quiet && [ "$(pixel_diff g4.tif g4.out.png)" = 0 ] && pass || fail "G4 to PNG"
# A 1-bit file the built-in reader takes stays 1-bit when stored; PNG and BMP get its palette.
for out in bw.out.png bw.out.bmp; do
  "$kv" compress bw.tif bw.cmp --quiet && "$kv" decompress bw.cmp $out --quiet &&
    [ "$(pixel_diff bw.tif $out)" = 0 ] && pass || fail "1-bit to $out"
done

# --- refused: status 1, a message saying why, no output --------------------------------------
convert colour.ppm -alpha set -channel A -evaluate set 60% +channel png32:alpha.png
gdal_translate -q -b 1 -b 2 -b 3 -b 1 -co ALPHA=YES -co COMPRESS=LZW geo.tif alpha.tif
gdal_translate -q -ot UInt16 -co COMPRESS=LZW geo.tif rgb16.tif
gdal_translate -q -ot Float32 -co COMPRESS=LZW geogrey.tif float.tif
gdal_translate -q -b 1 -b 2 -b 3 -b 1 -co COMPRESS=LZW geo.tif four.tif
convert colour.ppm -depth 16 png48:deep.png
refused_cases=(
  "alpha.png|alpha channel"
  "alpha.tif|alpha channel"
  "rgb16.tif|16-bit colour"
  "float.tif|floating-point"
  "four.tif|4 samples per pixel"
  "deep.png|16-bit PNG"
)
for entry in "${refused_cases[@]}"; do
  IFS='|' read -r src why <<<"$entry"
  "$kv" compress "$src" "$src.cmp" >"$src.log" 2>&1
  status=$?
  [ $status = 1 ] && grep -q "$why" "$src.log" && [ ! -e "$src.cmp" ] && pass ||
    fail "$src: status $status, $(cat "$src.log")"
done
# Alpha is dropped on request.
for src in alpha.png alpha.tif; do
  "$kv" compress "$src" "$src.cmp" --drop-alpha --quiet && "$kv" decompress "$src.cmp" "$src.out.png" --quiet &&
    [ "$(pixel_diff "$src[0]" "$src.out.png" | tr -d ' ')" != "" ] || { fail "$src --drop-alpha"; continue; }
  convert -quiet "$src" -alpha off "$src.opaque.png"
  [ "$(pixel_diff "$src.opaque.png" "$src.out.png")" = 0 ] && pass || fail "$src --drop-alpha: pixels differ"
done
# 16-bit grey cannot become a BMP.
"$kv" decompress grey16-lzw.cmp grey16.bmp >grey16.log 2>&1
[ $? = 1 ] && [ ! -e grey16.bmp ] && grep -q "16-bit" grey16.log && pass || fail "16-bit to BMP: $(cat grey16.log)"

# --- damaged files of each kind: status 1 and no output ---------------------------------------
for src in lzw.tif tiled256.tif bigtiff.tif g4.tif png-rgb.png jpeg-rgb.jpg p6.ppm p3.ppm; do
  size=$(stat -c %s "$src")
  head -c $((size * 2 / 3)) "$src" >"cut.${src##*.}"
  "$kv" compress "cut.${src##*.}" cut.cmp >cut.log 2>&1
  status=$?
  [ $status = 1 ] && [ ! -e cut.cmp ] && pass || fail "cut $src: status $status, $(cat cut.log)"
  rm -f cut.cmp
done
"$kv" decompress lzw.tif out.png >bad.log 2>&1
[ $? = 1 ] && [ ! -e out.png ] && pass || fail "decompress of a non-compressed file"
[ "$(leftovers)" = 0 ] && pass || fail "temporary files left: $(ls -A "$TMPDIR") $(ls -A | grep '^\.')"

echo "import: $passed passed, $failed failed"
[ "$failed" = 0 ]
