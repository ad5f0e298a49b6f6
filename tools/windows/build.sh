#!/usr/bin/env bash
# Cross-builds the Windows deliverables into build-win32 (or $1): Korvanta.OCX and the Wine test clients.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build-win32}
cmake -S "$root/tools/windows" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/tools/windows/mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2
