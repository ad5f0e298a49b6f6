# Sourced by smoke.sh and campaign.sh: the fuzz targets and the dictionary each one uses.
KV_FUZZ_TARGETS=(
  fuzz_decompress_file:cmp
  fuzz_decompress_memory:cmp
  fuzz_decode_tile:cmp
  fuzz_bmp_read:bmp
  fuzz_tiff_read:tiff
  fuzz_roundtrip_memory:
  fuzz_compress_file:image
)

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
