#!/usr/bin/env bash
# A longer fuzzing campaign on demand. Keeps a growing corpus per target between campaigns.
#   fuzz/campaign.sh [-t SECONDS] [-j JOBS] [TARGET...]     (default: 600 s each, 2 at a time, all)
# Build and corpora live in KV_FUZZ_BUILD (build-fuzz); each target's corpus, log and findings are in
# BUILD/campaign/TARGET/. See fuzz/README.md for reproducing a finding.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=600
jobs=2
while getopts "t:j:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) jobs=$OPTARG ;;
    *) echo "usage: $0 [-t SECONDS] [-j JOBS] [TARGET...]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
build=${KV_FUZZ_BUILD:-$root/build-fuzz}
# shellcheck source=targets.sh
source "$root/fuzz/targets.sh"
kv_fuzz_build "$root" "$build"

selected=()
for entry in "${KV_FUZZ_TARGETS[@]}"; do
  t=${entry%%:*}
  if [ $# -eq 0 ] || printf '%s\n' "$@" | grep -qx "$t"; then selected+=("$entry"); fi
done
[ ${#selected[@]} -gt 0 ] || { echo "no such target: $*" >&2; exit 2; }

run_target() {  # name dict
  local t=$1 dict=$2 dir=$build/campaign/$1 status=0 options=()
  mkdir -p "$dir/corpus" "$dir/findings"
  [ -n "$dict" ] && options+=("$(kv_fuzz_dict "$root" "$build" "$dict")")
  UBSAN_OPTIONS=print_stacktrace=1 "$build/$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
    -print_final_stats=1 "${options[@]}" -artifact_prefix="$dir/findings/" \
    "$dir/corpus" "$build/seeds/$t" >"$dir/log" 2>&1 || status=$?
  echo "$status" >"$dir/status"
}

running=0
for entry in "${selected[@]}"; do
  run_target "${entry%%:*}" "${entry#*:}" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

failed=0
printf '%-24s %12s %10s %8s %s\n' target executions "per second" corpus findings
for entry in "${selected[@]}"; do
  t=${entry%%:*}
  dir=$build/campaign/$t
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$dir/log" | tail -n 1)
  findings=$(find "$dir/findings" -type f | wc -l)
  [ "$(cat "$dir/status")" = 0 ] && [ "$findings" = 0 ] || failed=$((failed + 1))
  printf '%-24s %12s %10s %8s %s\n' "$t" "${execs:-?}" "${rate:-?}" "$(ls "$dir/corpus" | wc -l)" \
    "$( [ "$findings" = 0 ] && echo none || echo "$dir/findings/")"
done
echo "fuzz campaign: ${#selected[@]} targets, ${seconds}s each, $failed with findings"
[ "$failed" -eq 0 ]
