#!/usr/bin/env bash
# Raster driver suite: the real GDAL tools and Python bindings against the plugin of an existing
# build tree.  tests/gdal/run.sh [BUILD_DIR] [pytest arguments...]
# BUILD_DIR defaults to $KORVANTA_BUILD, then build/.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-${KORVANTA_BUILD:-$root/build}}
build=$(cd "$build" && pwd)
if [ ! -f "$build/gdal/gdal_KORVANTA.so" ]; then
  echo "tests/gdal/run.sh: no $build/gdal/gdal_KORVANTA.so (configure with GDAL's development files present)" >&2
  exit 1
fi
export KORVANTA_BUILD=$build GDAL_DRIVER_PATH=$build/gdal
cd "$root"
exec /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/gdal "${@:2}"
