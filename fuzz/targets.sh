# Sourced by smoke.sh and campaign.sh: the fuzz targets and the dictionary each one uses.
KV_FUZZ_TARGETS=(
  fuzz_decompress_file:cmp
  fuzz_decompress_memory:cmp
  fuzz_decode_tile:cmp
  fuzz_bmp_read:bmp
  fuzz_tiff_read:tiff
  fuzz_roundtrip_memory:
  fuzz_rate_memory:
  fuzz_compress_file:image
  fuzz_reader:cmp
  fuzz_import_read:tiff
)

# Resource limits of every run: an input slower than this many seconds, or one that makes the target
# hold more than this many megabytes, is a finding.
KV_FUZZ_TIMEOUT=5
KV_FUZZ_RSS_LIMIT_MB=512

# kv_fuzz_build ROOT BUILD_DIR: installs clang if needed, builds the targets and writes the seeds
# to BUILD_DIR/seeds and the merged image dictionary to BUILD_DIR/image.dict.
kv_fuzz_build() {
  local root=$1 build=$2
  local missing=()
  for p in clang libclang-rt-dev; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    apt-get install -y "${missing[@]}"
  fi
  CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" -j"$(nproc)" >/dev/null
  bash "$root/fuzz/make_corpus.sh" "$build" "$build/seeds" >/dev/null
  cat "$root/fuzz/dict/bmp.dict" "$root/fuzz/dict/tiff.dict" >"$build/image.dict"
}

# kv_fuzz_dict ROOT BUILD_DIR NAME: the -dict option for a dictionary name (nothing for none).
kv_fuzz_dict() {
  case $3 in
    "") ;;
    image) echo "-dict=$2/image.dict" ;;
    *) echo "-dict=$1/fuzz/dict/$3.dict" ;;
  esac
}

# kv_fuzz_run ROOT BUILD_DIR SECONDS JOBS OUT_DIR ENTRY...: runs each target (name:dictionary) for
# SECONDS, JOBS at a time. OUT_DIR/TARGET gets the growing corpus, the findings, the log and the exit
# status; the seeds in BUILD_DIR/seeds stay as generated.
kv_fuzz_run() {
  local root=$1 build=$2 seconds=$3 jobs=$4 out=$5
  shift 5
  local running=0 entry
  for entry in "$@"; do
    kv_fuzz_run_one "$root" "$build" "$seconds" "$out/${entry%%:*}" "${entry%%:*}" "${entry#*:}" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait || true
}

kv_fuzz_run_one() {  # root build seconds dir target dictionary
  local root=$1 build=$2 seconds=$3 dir=$4 t=$5 dict=$6 status=0 options=()
  mkdir -p "$dir/corpus" "$dir/findings"
  [ -n "$dict" ] && options+=("$(kv_fuzz_dict "$root" "$build" "$dict")")
  UBSAN_OPTIONS=print_stacktrace=1 "$build/$t" -max_total_time="$seconds" -timeout="$KV_FUZZ_TIMEOUT" \
    -rss_limit_mb="$KV_FUZZ_RSS_LIMIT_MB" \
    -print_final_stats=1 "${options[@]}" -artifact_prefix="$dir/findings/" \
    "$dir/corpus" "$build/seeds/$t" >"$dir/log" 2>&1 || status=$?
  echo "$status" >"$dir/status"
}

# kv_fuzz_stat DIR NAME: a final statistic of the target's log (executed_units, average_exec_per_sec).
kv_fuzz_stat() {
  { sed -n "s/^stat::$2: *//p" "$1/log" 2>/dev/null || true; } | tail -n 1
}
