#!/usr/bin/env bash
# Whole-codec comparison: korvanta against the JPEG 2000 codecs people would pick instead, on photographic
# mosaics, lossless and at ratio 10, one and two threads. Prints a markdown table (medians of RUNS runs)
# and the goals checked against it.
#   bench/compare.sh [RUNS]
# Environment:
#   KV_BENCH_DIR      pictures and outputs (default out/bench)
#   KV_BUILD_DIR      Release build used for the korvanta command (default build)
#   KV_BENCH_IMAGES   subset of "grey colour"; KV_BENCH_MODES subset of "lossless r10";
#   KV_BENCH_THREADS  subset of "1 2"; KV_BENCH_CODECS subset of "korvanta opj grok ojph"
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-3}
dir=${KV_BENCH_DIR:-$root/out/bench}
build=${KV_BUILD_DIR:-$root/build}
images=${KV_BENCH_IMAGES:-grey colour}
modes=${KV_BENCH_MODES:-lossless r10}
threadsList=${KV_BENCH_THREADS:-1 2}
codecs=${KV_BENCH_CODECS:-korvanta opj grok ojph}
mkdir -p "$dir"
export DEBIAN_FRONTEND=noninteractive
need=()
for p in libopenjp2-tools grokj2k-tools openjph-tools imagemagick time bc; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if ((${#need[@]})); then apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null; fi
bash "$root/tools/setup-linux.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target korvanta_cli >/dev/null
kv="$build/cli/korvanta"
bash "$root/bench/make_images.sh" "$dir" >/dev/null 2>&1

# time_it OUTFILE command... : appends "seconds maxrss_kb" of one run
time_it() {
  local out=$1; shift
  /usr/bin/time -f "%e %M" -o "$dir/.t" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  cat "$dir/.t" >> "$out"
}
median() { sort -n | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

rm -f "$dir"/*.times
for img in $images; do
  if [ $img = grey ]; then pnm=$dir/grey.pgm; else pnm=$dir/colour.ppm; fi
  bmp=$dir/$img.bmp
  for mode in $modes; do
    for threads in $threadsList; do
      for ((run = 0; run < runs; ++run)); do
        for codec in $codecs; do
          key="$img.$mode.$threads.$codec"
          case $codec in
            korvanta)
              ratio=(); [ $mode = r10 ] && ratio=(--ratio 10)
              time_it "$dir/$key.enc.times" "$kv" compress "$bmp" "$dir/$key.cmp" "${ratio[@]}" --threads "$threads" --quiet
              time_it "$dir/$key.dec.times" "$kv" decompress "$dir/$key.cmp" "$dir/$key.out.bmp" --threads "$threads" --quiet
              echo "$dir/$key.cmp" > "$dir/$key.file" ;;
            opj)
              ratio=(); [ $mode = r10 ] && ratio=(-r 10)
              time_it "$dir/$key.enc.times" opj_compress -i "$pnm" -o "$dir/$key.j2k" -t 256,256 -n 6 "${ratio[@]}" -threads "$threads"
              time_it "$dir/$key.dec.times" opj_decompress -i "$dir/$key.j2k" -o "$dir/$key.out.${pnm##*.}" -threads "$threads"
              echo "$dir/$key.j2k" > "$dir/$key.file" ;;
            grok)
              ratio=(); [ $mode = r10 ] && ratio=(-r 10)
              time_it "$dir/$key.enc.times" grk_compress -i "$pnm" -o "$dir/$key.j2k" -t 256,256 -n 6 "${ratio[@]}" -H "$threads"
              time_it "$dir/$key.dec.times" grk_decompress -i "$dir/$key.j2k" -o "$dir/$key.out.${pnm##*.}" -H "$threads"
              echo "$dir/$key.j2k" > "$dir/$key.file" ;;
            ojph)  # block coder of another kind, lossless and single-threaded only: for reference
              [ $mode = lossless ] && [ "$threads" = 1 ] || continue
              time_it "$dir/$key.enc.times" ojph_compress -i "$pnm" -o "$dir/$key.j2c" -num_decomps 5 -tile_size "{256,256}" -reversible true
              time_it "$dir/$key.dec.times" ojph_expand -i "$dir/$key.j2c" -o "$dir/$key.out.${pnm##*.}"
              echo "$dir/$key.j2c" > "$dir/$key.file" ;;
          esac
        done
      done
    done
  done
done

# ImageMagick warns about the two bytes a BMP writer appends after the rows, and exits non-zero on it.
psnr() { { compare -metric PSNR "$1" "$2" null: 2>&1 || true; } | grep -Eo '^([0-9.]+|inf)' | head -n 1; }
seconds() { cut -d' ' -f1 "$dir/$1" | median; }
echo "| image | setting | threads | codec | encode MP/s | decode MP/s | bits/pixel | PSNR dB | peak MB (enc/dec) | korvanta speed ratio (enc/dec) |"
echo "|---|---|---|---|---|---|---|---|---|---|"
for img in $images; do
  if [ $img = grey ]; then mp=16.777216; pixels=16777216; orig=$dir/grey.pgm; else mp=12.582912; pixels=12582912; orig=$dir/colour.ppm; fi
  for mode in $modes; do
    for threads in $threadsList; do
      [ -f "$dir/$img.$mode.$threads.korvanta.enc.times" ] || continue
      kenc=$(seconds "$img.$mode.$threads.korvanta.enc.times")
      kdec=$(seconds "$img.$mode.$threads.korvanta.dec.times")
      for codec in $codecs; do
        key="$img.$mode.$threads.$codec"
        [ -f "$dir/$key.enc.times" ] || continue
        enc=$(seconds "$key.enc.times")
        dec=$(seconds "$key.dec.times")
        menc=$(cut -d' ' -f2 "$dir/$key.enc.times" | median)
        mdec=$(cut -d' ' -f2 "$dir/$key.dec.times" | median)
        size=$(stat -c %s "$(cat "$dir/$key.file")")
        bpp=$(echo "scale=3; $size * 8 / $pixels" | bc)
        q="-"
        if [ $mode = r10 ]; then
          if [ $codec = korvanta ]; then q=$(psnr "$orig" "$dir/$key.out.bmp"); else q=$(psnr "$orig" "$dir/$key.out.${orig##*.}"); fi
        fi
        ratio="-"
        [ $codec = korvanta ] || ratio="$(echo "scale=2; $enc / $kenc" | bc) / $(echo "scale=2; $dec / $kdec" | bc)"
        printf '| %s | %s | %s | %s | %.1f | %.1f | %s | %s | %d / %d | %s |\n' "$img" "$mode" "$threads" "$codec" \
          "$(echo "$mp / $enc" | bc -l)" "$(echo "$mp / $dec" | bc -l)" "$bpp" "$q" $((menc / 1024)) $((mdec / 1024)) "$ratio"
      done
    done
  done
done

# The goals, lossless: one thread at least 3 times opj and faster than grok; two threads at least 1.8 times our
# one thread and faster than grok with two; grey compression with two threads below 12 MB.
have() { [ -f "$dir/$1.enc.times" ]; }
check() {  # what value goal
  local ok=no; [ "$(echo "$2 >= $3" | bc -l)" = 1 ] && ok=yes
  printf '| %s | %.2f | %s | %s |\n' "$1" "$2" "$3" "$ok"
}
echo
echo "| goal (lossless) | measured | needed | met |"
echo "|---|---|---|---|"
for img in $images; do
  case " $modes " in *" lossless "*) ;; *) continue ;; esac
  k1=$img.lossless.1.korvanta
  for op in enc dec; do
    if have "$k1" && have "$img.lossless.1.opj"; then
      check "$img $op, 1 thread: opj time / ours" "$(echo "$(seconds "$img.lossless.1.opj.$op.times") / $(seconds "$k1.$op.times")" | bc -l)" 3
    fi
    if have "$k1" && have "$img.lossless.1.grok"; then
      check "$img $op, 1 thread: grok time / ours" "$(echo "$(seconds "$img.lossless.1.grok.$op.times") / $(seconds "$k1.$op.times")" | bc -l)" 1
    fi
    if have "$k1" && have "$img.lossless.2.korvanta"; then
      check "$img $op: our 1-thread time / our 2-thread time" \
        "$(echo "$(seconds "$k1.$op.times") / $(seconds "$img.lossless.2.korvanta.$op.times")" | bc -l)" 1.8
    fi
    if have "$img.lossless.2.korvanta" && have "$img.lossless.2.grok"; then
      check "$img $op, 2 threads: grok time / ours" \
        "$(echo "$(seconds "$img.lossless.2.grok.$op.times") / $(seconds "$img.lossless.2.korvanta.$op.times")" | bc -l)" 1
    fi
  done
  if [ $img = grey ] && have "grey.lossless.2.korvanta"; then
    kb=$(cut -d' ' -f2 "$dir/grey.lossless.2.korvanta.enc.times" | sort -n | tail -n 1)
    check "grey compression, 2 threads: 12 MB / peak" "$(echo "12 * 1024 / $kb" | bc -l)" 1
  fi
done
