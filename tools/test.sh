#!/usr/bin/env bash
# Builds Korvane and runs the whole test suite: the Release build's tests, then the same tests
# built with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/), then the tests of the
# threaded code with ThreadSanitizer (build-tsan/), then a short run of each fuzz target
# (build-fuzz/; KORVANE_FUZZ_SECONDS per target, default 60).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
bash tools/sanitize.sh
bash tools/tsan.sh
bash tools/fuzz.sh "${KORVANE_FUZZ_SECONDS:-60}"
