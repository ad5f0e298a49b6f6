#!/usr/bin/env bash
# Style and size report for the codec core: clang-format differences and functions over 80 lines
# (clang-tidy). A report, not a gate: it always exits 0.
#   tools/lint.sh [BUILD_DIR]   (a configured build with compile_commands.json; default build-lint)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-lint}
cd "$root"
if [ ! -f "$build/compile_commands.json" ]; then
  # A build of the caller's keeps its settings; a new one needs only the libraries.
  extra=(-DKORVANTA_TESTS=OFF -DKORVANTA_BENCH=OFF)
  [ -f "$build/CMakeCache.txt" ] && extra=()
  cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON "${extra[@]}" >/dev/null
fi
files=$(ls codec/*.cpp coding/*.cpp imagefile/*.cpp cli/*.cpp)
echo "== clang-format: files that differ from .clang-format"
for f in $files; do
  n=$(clang-format "$f" | diff "$f" - | grep -c '^<')
  [ "$n" = 0 ] || echo "$f: $n lines"
done
echo "== clang-tidy: functions over 80 lines"
clang-tidy -p "$build" --quiet $files 2>/dev/null | grep -E 'warning: function .* exceeds' || echo "none"
exit 0
