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
export LC_ALL=C  # a decimal point in the clock readings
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

# time_it OUTFILE command... : appends "seconds maxrss_kb" of one run (wall time to the microsecond:
# the time command's own figure has 10 ms steps, too coarse for runs of a tenth of a second). The
# writes of the runs before reach the disk first: a run that syncs its output (ours does) would
# otherwise also wait for the pages another program left to be written.
time_it() {
  local out=$1; shift
  sync
  local start=$EPOCHREALTIME
  /usr/bin/time -f "%M" -o "$dir/.t" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  local end=$EPOCHREALTIME
  echo "$(echo "$end - $start" | bc -l) $(cat "$dir/.t")" >> "$out"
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

# Decoding goals: one thread, lossless, at least the HTJ2K block coder's speed and 4 times opj; at ratio 10, 5 times
# opj; two threads at least 1.85 times our one thread.
echo
echo "| goal (decoding) | measured | needed | met |"
echo "|---|---|---|---|"
for img in $images; do
  for mode in $modes; do
    k1=$img.$mode.1.korvanta
    have "$k1" || continue
    if [ $mode = lossless ] && have "$img.lossless.1.ojph"; then
      check "$img decode, 1 thread: ojph time / ours" "$(echo "$(seconds "$img.lossless.1.ojph.dec.times") / $(seconds "$k1.dec.times")" | bc -l)" 1
    fi
    if have "$img.$mode.1.opj"; then
      need=4; [ $mode = r10 ] && need=5
      check "$img $mode decode, 1 thread: opj time / ours" "$(echo "$(seconds "$img.$mode.1.opj.dec.times") / $(seconds "$k1.dec.times")" | bc -l)" $need
    fi
    if have "$img.$mode.2.korvanta"; then
      check "$img $mode decode: our 1-thread time / our 2-thread time" \
        "$(echo "$(seconds "$k1.dec.times") / $(seconds "$img.$mode.2.korvanta.dec.times")" | bc -l)" 1.85
    fi
  done
done

# Rate control (KV_BENCH_RATE=0 skips it): at the size opj's "-r 10" gives and at 0.4 and 2 bits per pixel,
# PSNR of our rate control next to our uniform budget (ratio mode) and to opj and grok, tiled 256 and untiled;
# encode time and peak memory of rate control against ratio mode at the same size, as KV_RATE_PAIRS (default
# 3) alternating pairs of runs (ratio per pair, median; peaks the largest of the runs); then --target-psnr
# landings. Two threads; PSNR figures are exact, times only as steady as the machine.
[ "${KV_BENCH_RATE:-1}" = 1 ] || exit 0
pairs=${KV_RATE_PAIRS:-3}
rate_row() {  # image codec label file seconds peak_kb pixels orig decoded
  local size bpp q
  size=$(stat -c %s "$4")
  bpp=$(echo "scale=3; $size * 8 / $7" | bc)
  q=$(psnr "$8" "$9")
  printf '| %s | %s | %s | %s | %s | %.2f | %d |\n' "$1" "$3" "$2" "$bpp" "$q" "$5" $(($6 / 1024))
  echo "$1 $3 $2 $q" >> "$dir/rate.rows"
}
rm -f "$dir/rate.rows" "$dir/rate.costs"
echo
echo "| image | size | codec | bits/pixel | PSNR dB | encode s | peak MB |"
echo "|---|---|---|---|---|---|---|"
for img in $images; do
  if [ $img = grey ]; then pixels=16777216; orig=$dir/grey.pgm; raw=16777216; else pixels=12582912; orig=$dir/colour.ppm; raw=37748736; fi
  ext=${orig##*.}
  bmp=$dir/$img.bmp
  for label in opj-r10 0.4bpp 2bpp; do
    case $label in
      opj-r10) r=10 ;;
      0.4bpp) r=$(echo "scale=4; $raw * 8 / ($pixels * 0.4)" | bc) ;;
      2bpp) r=$(echo "scale=4; $raw * 8 / ($pixels * 2)" | bc) ;;
    esac
    k=$dir/rate.$img.$label
    rm -f "$k".*.times
    time_it "$k.opjt.times" opj_compress -i "$orig" -o "$k.opjt.j2k" -t 256,256 -n 6 -r "$r" -threads 2
    target=$(stat -c %s "$k.opjt.j2k")
    opj_decompress -i "$k.opjt.j2k" -o "$k.opjt.out.$ext" >/dev/null 2>&1
    rate_row $img "opj tiled 256" $label "$k.opjt.j2k" "$(seconds "rate.$img.$label.opjt.times")" \
      "$(cut -d' ' -f2 "$k.opjt.times")" $pixels "$orig" "$k.opjt.out.$ext"
    time_it "$k.opju.times" opj_compress -i "$orig" -o "$k.opju.j2k" -n 6 -r "$r" -threads 2
    opj_decompress -i "$k.opju.j2k" -o "$k.opju.out.$ext" >/dev/null 2>&1
    rate_row $img "opj untiled" $label "$k.opju.j2k" "$(seconds "rate.$img.$label.opju.times")" \
      "$(cut -d' ' -f2 "$k.opju.times")" $pixels "$orig" "$k.opju.out.$ext"
    if command -v grk_compress >/dev/null; then
      for t in tiled untiled; do
        tile=(); [ $t = tiled ] && tile=(-t 256,256)
        time_it "$k.grk$t.times" grk_compress -i "$orig" -o "$k.grk$t.j2k" "${tile[@]}" -n 6 -r "$r" -H 2
        grk_decompress -i "$k.grk$t.j2k" -o "$k.grk$t.out.$ext" -H 2 >/dev/null 2>&1
        rate_row $img "grok $t" $label "$k.grk$t.j2k" "$(seconds "rate.$img.$label.grk$t.times")" \
          "$(cut -d' ' -f2 "$k.grk$t.times")" $pixels "$orig" "$k.grk$t.out.$ext"
      done
    fi
    # Our uniform budget: the ratio whose output comes closest to the target from below.
    kr=$(echo "scale=4; ($raw + 0) / $target" | bc)
    for _ in 1 2 3 4; do
      "$kv" compress "$bmp" "$k.uni.cmp" --ratio "$kr" --threads 2 --quiet
      got=$(stat -c %s "$k.uni.cmp")
      [ "$got" -le "$target" ] && break
      kr=$(echo "scale=4; $kr * $got / $target * 1.002" | bc)
    done
    # Alternating pairs: ratio mode, then rate control to the same size.
    for ((i = 0; i < pairs; ++i)); do
      time_it "$k.uni.times" "$kv" compress "$bmp" "$k.uni.cmp" --ratio "$kr" --threads 2 --quiet
      time_it "$k.rc.times" "$kv" compress "$bmp" "$k.rc.cmp" --target-size "$target" --threads 2 --quiet
    done
    "$kv" decompress "$k.uni.cmp" "$k.uni.out.bmp" --quiet
    rate_row $img "korvanta ratio $kr" $label "$k.uni.cmp" "$(seconds "rate.$img.$label.uni.times")" \
      "$(cut -d' ' -f2 "$k.uni.times" | sort -n | tail -n 1)" $pixels "$bmp" "$k.uni.out.bmp"
    "$kv" decompress "$k.rc.cmp" "$k.rc.out.bmp" --quiet
    rate_row $img "korvanta rate control" $label "$k.rc.cmp" "$(seconds "rate.$img.$label.rc.times")" \
      "$(cut -d' ' -f2 "$k.rc.times" | sort -n | tail -n 1)" $pixels "$bmp" "$k.rc.out.bmp"
    tratio=$(paste -d' ' "$k.uni.times" "$k.rc.times" | awk '{printf "%.4f\n", $3 / $1}' | median)
    mratio=$(echo "$(cut -d' ' -f2 "$k.rc.times" | sort -n | tail -n 1) / $(cut -d' ' -f2 "$k.uni.times" | sort -n | tail -n 1)" | bc -l)
    echo "$img $label $tratio $mratio" >> "$dir/rate.costs"
  done
done

echo
echo "| image | size | rate control / ratio mode: encode time (median of $pairs pairs) | peak memory |"
echo "|---|---|---|---|"
while read -r img label tratio mratio; do
  printf '| %s | %s | %.2f | %.2f |\n' "$img" "$label" "$tratio" "$mratio"
done < "$dir/rate.costs"

echo
echo "| image | --target-psnr | reached dB | coding passes | encode s | peak MB |"
echo "|---|---|---|---|---|---|"
rm -f "$dir/rate.landings"
for img in $images; do
  for t in 34 38 42; do
    k=$dir/rate.$img.psnr$t
    /usr/bin/time -f "%e %M" -o "$k.times" "$kv" compress "$dir/$img.bmp" "$k.cmp" --target-psnr $t --threads 2 > "$k.log"
    reached=$(grep -Eo 'PSNR [0-9.]+' "$k.log" | cut -d' ' -f2)
    printf '| %s | %s | %s | %s | %s | %d |\n' $img $t "$reached" "$(grep -Eo '[0-9]+ coding pass' "$k.log" | cut -d' ' -f1)" \
      "$(cut -d' ' -f1 "$k.times")" $(($(cut -d' ' -f2 "$k.times") / 1024))
    echo "$img $t $reached" >> "$dir/rate.landings"
  done
done

# The goals: PSNR at least opj tiled + 2.5 dB at every size (moonshot: opj untiled); time at most 2.5 times
# ratio mode; peak memory at most twice; --target-psnr reached and at most 0.1 dB above.
echo
echo "| goal (rate control) | measured | needed | met |"
echo "|---|---|---|---|"
row_psnr() { awk -v i="$1" -v l="$2" -v c="$3" '$1 == i && $2 == l && index($0, c) { print $NF }' "$dir/rate.rows" | head -n 1; }
for img in $images; do
  for label in opj-r10 0.4bpp 2bpp; do
    ours=$(row_psnr $img $label "korvanta rate control")
    [ -n "$ours" ] || continue
    tiled=$(row_psnr $img $label "opj tiled 256")
    untiled=$(row_psnr $img $label "opj untiled")
    check "$img $label: PSNR - opj tiled (dB)" "$(echo "$ours - $tiled" | bc -l)" 2.5
    check "$img $label: PSNR - opj untiled (dB, moonshot)" "$(echo "$ours - $untiled" | bc -l)" 0
  done
done
while read -r img label tratio mratio; do
  check "$img $label: 2.5 / (encode time ratio)" "$(echo "2.5 / $tratio" | bc -l)" 1
  check "$img $label: 2 / (peak memory ratio)" "$(echo "2 / $mratio" | bc -l)" 1
done < "$dir/rate.costs"
while read -r img t reached; do
  over=$(echo "$reached - $t" | bc -l)
  ok=no; [ "$(echo "$over >= 0 && $over <= 0.1" | bc -l)" = 1 ] && ok=yes
  printf '| %s --target-psnr %s: reached - target (dB) | %.3f | 0 to 0.1 | %s |\n' "$img" "$t" "$over" "$ok"
done < "$dir/rate.landings"
