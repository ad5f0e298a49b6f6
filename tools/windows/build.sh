#!/usr/bin/env bash
# Cross-builds the Windows deliverables: build.sh [BUILD_DIR [TARGET...]]
# (default build-win32, all targets: Korvanta.OCX, the Wine test clients and whatever else is there).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-win32}
shift || true
cmake -S "$root/tools/windows" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/tools/windows/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$build" -j2 "${targets[@]}"
