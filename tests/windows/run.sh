#!/usr/bin/env bash
# Windows deliverables under Wine: installs what is missing, cross-builds Korvanta.OCX and the test
# clients, builds the Linux reference tools, then runs every Wine test in a fresh prefix.
# Ends with "N passed, N failed"; exits non-zero on any failure.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"

echo "== setup (packages, qemu-user binfmt handler, locale)"
bash tools/windows/setup.sh
echo "== cross build (build-win32)"
build=$root/build-win32
bash tools/windows/build.sh "$build" korvanta_ocx kv_regcheck kv_com_client kv_host >/dev/null
ocx=$build/control/Korvanta.OCX
file "$ocx" | grep -q 'PE32 executable (DLL).*Intel 80386' || { echo "Korvanta.OCX is not a PE32 DLL"; exit 1; }
echo "== Linux reference tools (build-win32/host)"
hostb=$build/host
cmake -S "$root" -B "$hostb" -DCMAKE_BUILD_TYPE=Release -DKORVANTA_TESTS=OFF -DKORVANTA_BENCH=OFF >/dev/null
cmake --build "$hostb" -j2 --target korvanta_cli korvanta mkimage tiffgen >/dev/null
kv=$hostb/cli/korvanta

work=$(mktemp -d /tmp/kv-wintest.XXXXXX)
data=$work/data
artefacts=$build/artefacts
mkdir -p "$data/vbs" "$data/out" "$artefacts"
winpath() { local p=$1; echo "Z:${p//\//\\}"; }

echo "== inputs and reference outputs of the Linux build ($data)"
"$hostb/tools/mkimage" 300 200 colour "$data/colour.bmp" >/dev/null
"$hostb/tools/mkimage" 200 150 grey "$data/grey.bmp" >/dev/null
"$hostb/tools/mkimage" 300 200 colour "$data/colour.raw" --raw >/dev/null
"$hostb/tools/mkimage" 300 200 grey "$data/grey.raw" --raw >/dev/null
"$hostb/tools/tiffgen" "$data/colour.tif" --width 300 --height 200 --samples 3 --smooth >/dev/null
"$hostb/tools/tiffgen" "$data/geo.tif" --width 256 --height 128 --geo --smooth >/dev/null
# References through the library's classic entry point, which (like the control) takes any ratio;
# the command refuses ratios below 1.
classic_compress() {  # source target ratio kind
  /usr/bin/python3 -c 'import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
ok = lib.CompressImageFile(sys.argv[2].encode(), sys.argv[3].encode(), ctypes.c_float(float(sys.argv[4])), 0, int(sys.argv[5]))
sys.exit(0 if ok == 1 else 1)' "$hostb/libkorvanta.so" "$1" "$2" "$3" "$4" >/dev/null
}
ref() {  # source kind ratio name ext
  classic_compress "$data/$1" "$data/ref_$4.cmp" "$3" "$([ "$2" = bmp ] && echo 0 || echo 1)"
  "$kv" decompress "$data/ref_$4.cmp" "$data/ref_$4.$5" --quiet
}
for r in 1 2.5 10 20 100 0 -3; do ref colour.bmp bmp "$r" "colour_r$r" bmp; done
ref grey.bmp bmp 5 grey_r5 bmp
ref colour.tif tiff 20 tif_r20 tif
ref geo.tif tiff 1 geo_r1 tif
# A file coded with rate control, which only the command makes.
"$kv" compress "$data/colour.bmp" "$data/ref_colour_rate.cmp" --target-bpp 1.5 --quiet
"$kv" decompress "$data/ref_colour_rate.cmp" "$data/ref_colour_rate.bmp" --quiet
memref() {  # raw bands option value name
  "$kv" mem-compress --width 300 --height 200 --bands "$2" "$3" "$4" "$data/$1" "$data/ref_$5.str" --quiet
  "$kv" mem-decompress "$data/ref_$5.str" "$data/ref_$5.raw" --quiet
}
memref colour.raw 3 --ratio 1 colour_raw_r1
memref colour.raw 3 --ratio 10 colour_raw_r10
memref grey.raw 1 --quality 8 grey_raw_q8

passed=0
failed=0
check() {  # name, command...: one check of this script
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); echo "ok   $name"; else failed=$((failed + 1)); echo "FAIL $name"; fi
}
# Runs a Windows test program and adds up its "N passed, N failed" line; a missing line is a failure.
client() {  # label, log file, command...
  local label=$1 log=$2; shift 2
  local rc=0
  timeout 600 "$@" >"$log" 2>&1 || rc=$?
  iconv -f GBK -t UTF-8 -c <"$log" >"$log.utf8" || true
  grep -E '^(FAIL|ok  )' "$log.utf8" | grep -v '^ok' || true
  local summary
  summary=$(grep -aE '^[0-9]+ passed, [0-9]+ failed' "$log.utf8" | tail -n 1 || true)
  if [ -z "$summary" ]; then
    failed=$((failed + 1)); echo "FAIL $label: no summary line (exit $rc), see $log"; return
  fi
  local p f
  p=${summary%% passed*}; f=${summary#*passed, }; f=${f%% failed*}
  passed=$((passed + p)); failed=$((failed + f))
  echo "     $label: $summary"
  if [ "$rc" != 0 ] && [ "$f" = 0 ]; then failed=$((failed + 1)); echo "FAIL $label exited with $rc"; fi
}

source "$root/tools/windows/wine-env.sh"
finish() {
  kv_wine_stop
  rm -rf "$work/prefix"
  [ "$failed" = 0 ] && rm -rf "$work" || echo "logs and files of this run: $work"
}
trap finish EXIT
echo "== Wine prefix"
kv_wine_start "$work/prefix"
wine=$KV_WINE32
cd "$work"
wocx=$(winpath "$ocx")
tests=$build/tests/windows

echo "== registration"
client "unregistered at start" "$work/reg0.log" "$wine" "$tests/kv_regcheck.exe" unregistered
check "regsvr32 /s registers" kv_wine regsvr32 /s "$wocx"
client "entries after registration" "$work/reg1.log" "$wine" "$tests/kv_regcheck.exe" registered "$wocx"
kv_wine "$tests/kv_regcheck.exe" snapshot "$(winpath "$work/snap1.txt")"
check "regsvr32 /s registers again" kv_wine regsvr32 /s "$wocx"
kv_wine "$tests/kv_regcheck.exe" snapshot "$(winpath "$work/snap2.txt")"
check "registering twice changes nothing" cmp -s "$work/snap1.txt" "$work/snap2.txt"
check "regsvr32 /u /s unregisters" kv_wine regsvr32 /u /s "$wocx"
client "entries after unregistration" "$work/reg2.log" "$wine" "$tests/kv_regcheck.exe" unregistered
check "regsvr32 /u /s again still succeeds" kv_wine regsvr32 /u /s "$wocx"
client "exports called directly" "$work/reg3.log" "$wine" "$tests/kv_regcheck.exe" exports "$wocx"
client "type library GUID checked" "$work/reg4.log" "$wine" "$tests/kv_regcheck.exe" badtypelib "$wocx" \
  "$(winpath "$work")"
client "resources" "$work/res.log" "$wine" "$tests/kv_regcheck.exe" resources "$wocx"
check "regsvr32 /s registers for the clients" kv_wine regsvr32 /s "$wocx"

echo "== VBScript client (cscript)"
client "VBScript" "$work/vbs.log" "$wine" cscript //nologo "$(winpath "$root/tests/windows/roundtrip.vbs")" \
  "$(winpath "$data")"
for c in colour_r1:bmp colour_r10:bmp grey_r5:bmp tif_r20:tif geo_r1:tif; do
  n=${c%%:*}; e=${c##*:}
  check "VBScript $n.cmp equals the Linux build's" cmp -s "$data/vbs/$n.cmp" "$data/ref_$n.cmp"
  check "VBScript $n.$e equals the Linux build's" cmp -s "$data/vbs/$n.$e" "$data/ref_$n.$e"
done
check "VBScript decodes a rate-controlled file as the Linux build does" \
  cmp -s "$data/vbs/colour_rate.bmp" "$data/ref_colour_rate.bmp"

echo "== C++ COM client"
client "COM client" "$work/com.log" "$wine" "$tests/kv_com_client.exe" "$(winpath "$data")"
check "lType 3: the image-file code's message reaches standard output" \
  grep -q '本模块不支持的文件格式！' "$work/com.log.utf8"

echo "== hosting through AtlAxWin, About box screenshot"
rm -f "$work/about.ready" "$work/about.shot"
"$wine" "$tests/kv_host.exe" "$(winpath "$work")" >"$work/host.log" 2>&1 &
hostpid=$!
for _ in $(seq 1 600); do [ -e "$work/about.ready" ] || ! kill -0 "$hostpid" 2>/dev/null && break; sleep 0.2; done
if [ -e "$work/about.ready" ]; then
  import -window root "$artefacts/about-box.png" 2>/dev/null || true
fi
touch "$work/about.shot"
wait "$hostpid" || true
client "host" "$work/host-summary.log" cat "$work/host.log"
check "About box screenshot kept ($artefacts/about-box.png)" test -s "$artefacts/about-box.png"
echo "screenshot of the About box: $artefacts/about-box.png"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
