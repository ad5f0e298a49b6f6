#!/usr/bin/env bash
# GUI test of Dravelin.exe under Xvfb + Wine: builds Korvanta.OCX, Dravelin and the test driver,
# registers the control in a fresh prefix, lets the driver work the dialog, then compares the files
# it produced with those of the Linux korvanta command and looks at the screenshots.
# Screenshots and outputs stay in $KV_DRAVELIN_BUILD/dravelin-test (printed at the end).
# Ends with "N passed, N failed"; exit status 1 when a check failed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
build=${KV_DRAVELIN_BUILD:-$root/build-win32-testapp}
linux_build=${KV_DRAVELIN_LINUX_BUILD:-$root/build-testapp-linux}
work=$build/dravelin-test
prefix=$(mktemp -d /tmp/dravelin-wine.XXXXXX)
passed=0
failed=0

die() { echo "dravelin test: $*" >&2; echo "$passed passed, $((failed + 1)) failed"; exit 1; }
tally() {  # counts the ok/FAIL lines of a log
  local p f
  p=$(grep -c '^ok ' "$1" || true)
  f=$(grep -c '^FAIL ' "$1" || true)
  passed=$((passed + p))
  failed=$((failed + f))
}
check() {  # name, command...
  local name=$1; shift
  if "$@" >/dev/null 2>&1; then echo "ok   $name"; passed=$((passed + 1)); else echo "FAIL $name"; failed=$((failed + 1)); fi
}
winpath() { printf 'Z:%s' "${1//\//\\}"; }

bash "$root/tools/windows/setup.sh" || die "setup failed"

echo "== building (Windows: $build, Linux: $linux_build)"
cmake -S "$root/tools/windows" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/tools/windows/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null || die "configure of the Windows build failed"
cmake --build "$build" -j2 --target korvanta_ocx dravelin >/dev/null || die "Windows build failed"
cmake -S "$root" -B "$linux_build" -DCMAKE_BUILD_TYPE=Release -DKORVANTA_TESTS=OFF -DKORVANTA_BENCH=OFF \
  >/dev/null || die "configure of the Linux build failed"
cmake --build "$linux_build" -j2 --target korvanta_cli mkimage >/dev/null || die "Linux build failed"
rm -rf "$work"
mkdir -p "$work/shots"
i686-w64-mingw32-g++-posix -std=c++17 -Wall -Wextra -Werror -O1 -municode -mconsole -static \
  -o "$work/dravelin_driver.exe" "$here/driver.cpp" -luser32 -lgdi32 || die "driver build failed"

ocx=$build/control/Korvanta.OCX
exe=$build/testapp/Dravelin.exe
korvanta=$linux_build/cli/korvanta
mkimage=$linux_build/tools/mkimage
[ -x "$korvanta" ] && [ -x "$mkimage" ] || die "korvanta or mkimage missing in $linux_build"

echo "== reference files"
"$mkimage" 300 200 colour "$work/src.bmp" --seed 7 >/dev/null || die "mkimage failed"
"$korvanta" compress "$work/src.bmp" "$work/ref-lossless.cmp" --quiet || die "reference compression failed"
"$korvanta" compress "$work/src.bmp" "$work/ref-lossy.cmp" --ratio 10 --quiet || die "reference compression failed"
"$korvanta" decompress "$work/ref-lossy.cmp" "$work/ref-lossy.bmp" --quiet || die "reference decompression failed"
convert "$work/src.bmp" -compress none "$work/src.tif" || die "TIFF source not made"

echo "== Wine session in $prefix"
# shellcheck source=../../../tools/windows/wine-env.sh
. "$root/tools/windows/wine-env.sh"
watcher=""
cleanup() {
  [ -n "$watcher" ] && kill "$watcher" 2>/dev/null && wait "$watcher" 2>/dev/null
  kv_wine_stop
  rm -rf "$prefix"
}
trap cleanup EXIT
kv_wine_start "$prefix"
# The prefix has no 宋体; the Chinese font from Debian stands in for it.
kv_wine reg add 'HKCU\Software\Wine\Fonts\Replacements' /v 宋体 /d 'WenQuanYi Zen Hei' /f >/dev/null 2>&1

# Screenshots on the driver's request: NAME.req -> NAME.png (+ NAME.rect), then NAME.done.
(
  while :; do
    for req in "$work"/shots/*.req; do
      [ -e "$req" ] || continue
      name=$(basename "$req" .req)
      import -window root "$work/shots/$name.png" 2>/dev/null
      cp "$req" "$work/shots/$name.rect"
      mv "$req" "$work/shots/$name.done"
    done
    sleep 0.2
  done
) &
watcher=$!

kv_wine regsvr32 /s "$(winpath "$ocx")"
check "Korvanta.OCX registers" test $? = 0

echo "== driver: the dialog"
kv_wine "$work/dravelin_driver.exe" run "$(winpath "$exe")" "$(winpath "$work")" 2>"$work/driver.stderr" | tr -d '\r' | tee "$work/driver.log"
tally "$work/driver.log"
grep -q '^[0-9]* passed, [0-9]* failed$' "$work/driver.log" || { echo "FAIL driver ran to its end"; failed=$((failed + 1)); }

echo "== files"
check "lossless: compressed file as the korvanta command makes it" cmp "$work/lossless.cmp" "$work/ref-lossless.cmp"
python3 "$here/checks.py" rows "lossless: decompressed rows identical to the source" \
  "$work/src.bmp" "$work/lossless.bmp" | tee -a "$work/files.log"
check "lossy ratio 10: compressed file as the korvanta command makes it" cmp "$work/lossy.cmp" "$work/ref-lossy.cmp"
check "lossy ratio 10: decompressed file as the korvanta command makes it" cmp "$work/lossy.bmp" "$work/ref-lossy.bmp"
check "typed mode text compresses lossless" cmp "$work/typed.cmp" "$work/ref-lossless.cmp"
check "no file for a prompted or refused ratio" test ! -e "$work/prompt.cmp" -a ! -e "$work/refused.cmp"

python3 "$here/checks.py" bitmaps "button bitmaps: 16 colours, sizes, pressed faces inverted; black About background" \
  "$build/testapp/pictures" | tee -a "$work/files.log"

echo "== screenshots"
shots=$work/shots
python3 "$here/checks.py" colours "main: dark red dialog, yellow texts, green-on-red buttons" \
  "$shots/main.png" "$shots/main.rect" e60000:0.3 ffff00:0.002 ff0000:0.05 00ff00:0.005 | tee -a "$work/files.log"
python3 "$here/checks.py" colours "pressed: teal face with purple caption" \
  "$shots/pressed.png" "$shots/pressed.rect" 008080:0.5 800080:0.03 | tee -a "$work/files.log"
python3 "$here/checks.py" colours "about: red text on black" \
  "$shots/about-1.png" "$shots/about-1.rect" 000000:0.5 ff0000:0.001 | tee -a "$work/files.log"
python3 "$here/checks.py" moved "about: the text moves" \
  "$shots/about-1.png" "$shots/about-2.png" "$shots/about-1.rect" | tee -a "$work/files.log"
tally "$work/files.log"

echo "== driver: control not registered"
kv_wine regsvr32 /u /s "$(winpath "$ocx")"
kv_wine "$work/dravelin_driver.exe" unregistered "$(winpath "$exe")" "$(winpath "$work")" 2>"$work/unregistered.stderr" | tr -d '\r' | tee "$work/unregistered.log"
tally "$work/unregistered.log"

echo "screenshots and outputs: $work"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
