#!/usr/bin/env bash
# Builds Korvane and its tests with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-asan/ and runs the whole suite there: a read past an array or undefined behaviour
# fails the test that meets it, where the Release build would pass over it in silence.
# Usage: tools/sanitize.sh [--build-only | --run-only]
set -euo pipefail
cd "$(dirname "$0")/.."
step="${1:-all}"
jobs="${KORVANE_BUILD_JOBS:-$(nproc)}"
if [ "$step" != --run-only ]; then
  bash tools/setup.sh
  cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS="-O1 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined"
  cmake --build build-asan -j "$jobs"
fi
[ "$step" = --build-only ] && exit 0
# The child programs the tests start inherit these too.
export ASAN_OPTIONS="detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp"
ctest --test-dir build-asan --output-on-failure -j "$(nproc)"
