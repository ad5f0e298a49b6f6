#!/usr/bin/env bash
# Sets up and runs every test: the release build with its unit suite, then the GDAL, QGIS and Python
# suites on that same tree, the sanitizer builds, the fuzz smoke run and the Windows deliverables
# under Wine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/setup-linux.sh --tests
jobs=$(nproc)

run_build() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs")
}

echo "== release build and tests"
run_build build -DKORVANTA_WERROR=ON
echo "== GDAL driver (tests/gdal/run.sh) and QGIS (tests/gdal/qgis.sh)"
bash tests/gdal/run.sh build
bash tests/gdal/qgis.sh build
echo "== Python package (python/tests)"
PYTHONPATH=$root/build/python /usr/bin/python3 -m pytest -q -p no:cacheprovider python/tests
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_build build-asan -DKORVANTA_SANITIZE=ON -DKORVANTA_WERROR=ON

echo "== ThreadSanitizer build: the thread pool, the pipelined drivers and concurrent reads"
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANTA_TSAN=ON -DKORVANTA_BENCH=OFF \
  -DKORVANTA_WERROR=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target korvanta_tests
TSAN_OPTIONS=halt_on_error=1 build-tsan/tests/korvanta_tests --gtest_brief=1 \
  --gtest_filter='TilePool.*:Threads.*:*Concurrent*:RateControl.SameBytesForAnyThreadCount:RateControl.FileSameBytesWithOneRowBand'

for suite in fuzz/smoke.sh tests/windows/run.sh tests/windows/dravelin/run.sh; do
  echo "== $suite"
  bash "$suite"
done
echo "== all test suites passed"
