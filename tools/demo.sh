#!/usr/bin/env bash
# The main job: build korvanta, make a sample picture, compress and decompress it, show times and sizes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/setup-linux.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)" --target korvanta_cli mkimage >/dev/null
out=${KORVANTA_DEMO_DIR:-$root/out/demo}
mkdir -p "$out"
kv=build/cli/korvanta

build/tools/mkimage 1920 1080 colour "$out/sample.bmp"
echo "sample picture: $out/sample.bmp (1920 x 1080, 24-bit, $(stat -c %s "$out/sample.bmp") bytes)"
run() {  # label, command...
  local label=$1; shift
  local t0 t1
  t0=$(date +%s.%N)
  "$@" >/dev/null
  t1=$(date +%s.%N)
  printf '%-28s %6.3f s\n' "$label" "$(echo "$t1 - $t0" | bc -l 2>/dev/null || python3 -c "print($t1-$t0)")"
}
run "compress lossless" $kv compress "$out/sample.bmp" "$out/lossless.cmp"
run "decompress lossless" $kv decompress "$out/lossless.cmp" "$out/lossless.bmp"
run "compress ratio 10" $kv compress "$out/sample.bmp" "$out/ratio10.cmp" --ratio 10
run "decompress ratio 10" $kv decompress "$out/ratio10.cmp" "$out/ratio10.bmp"
$kv compress "$out/sample.bmp" "$out/lossless.cmp" | tail -n 1
for f in lossless.cmp ratio10.cmp; do
  printf '%-28s %9d bytes\n' "$f" "$(stat -c %s "$out/$f")"
done
# The decompressed file is the source plus the two zero bytes the writer appends.
if cmp -s -n "$(stat -c %s "$out/sample.bmp")" "$out/sample.bmp" "$out/lossless.bmp"; then
  echo "lossless round trip: identical"
else
  echo "lossless round trip: DIFFERENT" >&2
  exit 1
fi
