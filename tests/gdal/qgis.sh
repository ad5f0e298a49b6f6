#!/usr/bin/env bash
# QGIS suite: Debian's python3-qgis, offscreen, opens .cmp files through the plugin of an existing
# build tree and renders them; the pictures must equal GDAL's own reading.
#   tests/gdal/qgis.sh [BUILD_DIR] [KEEP_DIR]   (KEEP_DIR keeps the pictures for a look)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${KORVANTA_BUILD:-$root/build}}
build=$(cd "$build" && pwd)
if [ ! -f "$build/gdal/gdal_KORVANTA.so" ]; then
  echo "tests/gdal/qgis.sh: no $build/gdal/gdal_KORVANTA.so (configure with GDAL's development files present)" >&2
  exit 1
fi
if [ -n "${2:-}" ]; then
  mkdir -p "$2"
  work=$(cd "$2" && pwd)
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
export GDAL_DRIVER_PATH=$build/gdal QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$work/runtime
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
/usr/bin/python3 "$root/tests/gdal/qgis_render.py" "$build/cli/korvanta" "$build/tools/mkimage" "$work"
