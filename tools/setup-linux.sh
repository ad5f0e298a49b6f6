#!/usr/bin/env bash
# Installs what the Linux build needs (idempotent, one apt call). With --tests, also what every
# test suite needs: GDAL and QGIS, Python with numpy, Zarr and Dask, nginx, libtiff, libpng and
# libjpeg, ImageMagick and netpbm.
set -euo pipefail
pkgs=(cmake g++ make pkg-config libgtest-dev libbenchmark-dev)
if [ "${1:-}" = "--tests" ]; then
  pkgs+=(libtiff-dev libpng-dev libjpeg62-turbo-dev libgdal-dev python3-dev python3-pybind11 python3-numpy clang libclang-rt-dev libtiff-tools gdal-bin python3-gdal python3-qgis nginx imagemagick netpbm
    python3-pytest python3-hypothesis python3-numcodecs python3-zarr python3-dask python3-distributed bc time)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" = 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
