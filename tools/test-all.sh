#!/usr/bin/env bash
# Sets up and runs every test: the release build, the sanitizer build, and the suites that need
# more than the compiler (fuzz smoke run, Windows deliverables under Wine) when they are present.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash tools/setup-linux.sh
jobs=$(nproc)

run_build() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j"$jobs"
  (cd "$dir" && ctest --output-on-failure -j"$jobs")
}

echo "== release build and tests"
run_build build
echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_build build-asan -DKORVANTA_SANITIZE=ON

for suite in fuzz/smoke.sh tests/windows/run.sh tests/windows/dravelin/run.sh; do
  if [ -f "$suite" ]; then
    echo "== $suite"
    bash "$suite"
  fi
done
echo "== all test suites passed"
