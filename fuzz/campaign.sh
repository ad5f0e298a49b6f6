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

kv_fuzz_run "$root" "$build" "$seconds" "$jobs" "$build/campaign" "${selected[@]}"

failed=0
printf '%-24s %12s %10s %8s %s\n' target executions "per second" corpus findings
for entry in "${selected[@]}"; do
  t=${entry%%:*}
  dir=$build/campaign/$t
  execs=$(kv_fuzz_stat "$dir" number_of_executed_units)
  rate=$(kv_fuzz_stat "$dir" average_exec_per_sec)
  findings=$(find "$dir/findings" -type f | wc -l)
  [ "$(cat "$dir/status")" = 0 ] && [ "$findings" = 0 ] || failed=$((failed + 1))
  printf '%-24s %12s %10s %8s %s\n' "$t" "${execs:-?}" "${rate:-?}" "$(ls "$dir/corpus" | wc -l)" \
    "$( [ "$findings" = 0 ] && echo none || echo "$dir/findings/")"
done
echo "fuzz campaign: ${#selected[@]} targets, ${seconds}s each, $failed with findings"
[ "$failed" -eq 0 ]
