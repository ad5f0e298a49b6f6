#!/usr/bin/env bash
# CI smoke run: builds every fuzz target with clang (ASan, UBSan, libFuzzer), makes the seed corpora
# with our own tools and runs each target for a bounded time on its seeds. Fails on any finding.
#   KV_FUZZ_SECONDS  seconds per target (60)
#   KV_FUZZ_JOBS     targets run at the same time (2)
#   KV_FUZZ_BUILD    build directory (build-fuzz-smoke)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${KV_FUZZ_SECONDS:-60}
jobs=${KV_FUZZ_JOBS:-2}
build=${KV_FUZZ_BUILD:-$root/build-fuzz-smoke}
# shellcheck source=targets.sh
source "$root/fuzz/targets.sh"

echo "building the fuzz targets in $build"
kv_fuzz_build "$root" "$build"
runs=$build/smoke
rm -rf "$runs"
mkdir -p "$runs"

kv_fuzz_run "$root" "$build" "$seconds" "$jobs" "$runs" "${KV_FUZZ_TARGETS[@]}"

failed=0
total=0
for entry in "${KV_FUZZ_TARGETS[@]}"; do
  t=${entry%%:*}
  status=$(cat "$runs/$t/status" 2>/dev/null || echo missing)
  execs=$(kv_fuzz_stat "$runs/$t" number_of_executed_units)
  rate=$(kv_fuzz_stat "$runs/$t" average_exec_per_sec)
  findings=$(find "$runs/$t/findings" -type f | wc -l)
  total=$((total + ${execs:-0}))
  if [ "$status" != 0 ] || [ "$findings" != 0 ]; then
    failed=$((failed + 1))
    echo "FINDING in $t (exit $status): see $runs/$t/log and $runs/$t/findings/"
    grep -E "ERROR|SUMMARY|invariant" "$runs/$t/log" | head -n 5 || true
  else
    printf '  %-24s %9s runs  %6s/s\n' "$t" "${execs:-?}" "${rate:-?}"
  fi
done
echo "fuzz smoke: ${#KV_FUZZ_TARGETS[@]} targets, ${seconds}s each, $total runs, $failed with findings"
[ "$failed" -eq 0 ]
