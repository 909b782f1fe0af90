#!/usr/bin/env bash
# Builds the tests of the code that runs OpenMP parallel regions with ThreadSanitizer in
# build-tsan/ and runs them on 8 threads: two threads touching one place without an order
# between them fail the run, where the tests' results could still happen to agree.
#
# What is run: the dense kernels (tiles shared over a team with its own barrier, the loop
# nodes, the score products) and the solver (independent subtrees, the shares of a large
# supernode's updates, products split in column blocks), whose tests lower the work bounds
# from which those paths fork so that their small problems take them; the semivariogram's
# rows. The other regions (the absorption of predictions, the working-variable divisions of
# the relationship matrices) fork only from the fit's thread setting on large problems, which
# the unit tests do not reach.
#
# Why clang with LLVM's OpenMP runtime and its race-detection tool (libarcher, shipped with
# Debian's libomp-dev) rather than GCC: ThreadSanitizer learns the order between threads from
# the code it instruments and from the thread library's calls. The OpenMP runtimes are not
# instrumented, and their fork, barrier and join synchronise through their own atomics, so
# without help every loop that writes in one region what another thread read in the previous
# one is reported as a race: with GCC's libgomp all such reports are false, and suppressing
# them would hide real races in the same loops. LLVM's runtime tells the tool library each
# fork, barrier, join, critical section and task, and the tool library tells ThreadSanitizer,
# so the runtime needs no suppressions and every report is about our own memory. OpenBLAS is
# not instrumented either: its threads' memory is not seen, and the interceptors it calls are
# ignored (ignore_noninstrumented_modules), so nothing is reported from inside it.
#
# Usage: tools/tsan.sh [--build-only | --run-only]. Each program's output goes to
# build-tsan/<program>.log; the screen gets each program's totals and, last, the line
# "tsan: N tests run, N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
step="${1:-all}"
if [ "$step" != --run-only ]; then
  bash tools/setup.sh
  if ! command -v clang++ > /dev/null; then
    echo "tsan: clang++ is not installed; the thread check was not built" >&2
    exit 1
  fi
  cmake -S . -B build-tsan -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_WINDOW=OFF \
    -DCMAKE_C_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
    -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"
  cmake --build build-tsan -j "${KORVANE_BUILD_JOBS:-$(nproc)}" --target test_kernels test_solver test_graphics
fi
[ "$step" = --build-only ] && exit 0

# The tool library sits beside the OpenMP runtime the build links.
omp_library="$(sed -n 's/^OpenMP_omp_LIBRARY:FILEPATH=//p' build-tsan/CMakeCache.txt)"
archer="$(dirname "$omp_library")/libarcher.so"
if [ ! -f "$archer" ]; then
  echo "tsan: $archer is missing (libomp-dev); without it the runtime's barriers give false reports" >&2
  exit 1
fi
export OMP_TOOL_LIBRARIES="$archer"
export OMP_NUM_THREADS=8
# A report fails the test program (exit code 66) after every report has been printed.
export TSAN_OPTIONS="ignore_noninstrumented_modules=1 halt_on_error=0 exitcode=66"

bin=build-tsan/tests
status=0
run_total=0 passed_total=0 failed_total=0
# The totals of one test program from its log: the tests it ran, passed and failed.
count() {
  sed -n "s/^\[ *$1 *\] \([0-9][0-9]*\) tests\{0,1\}[ .,].*/\1/p" "$2" | tail -n 1
}
run() {
  local log
  log="build-tsan/$(basename "$1").log"
  echo "tsan: $*"
  local rc=0 ran passed failed
  "$@" > "$log" 2>&1 || rc=$?
  if [ "$rc" -ne 0 ]; then
    tail -n 120 "$log" >&2
    status=1
  fi
  ran="$(sed -n 's/^\[==========\] \([0-9][0-9]*\) tests\{0,1\} from .* ran\..*/\1/p' "$log" | tail -n 1)"
  passed="$(count PASSED "$log")"
  failed="$(count FAILED "$log")"
  ran="${ran:-0}" passed="${passed:-0}" failed="${failed:-0}"
  # A program that failed with every test passed (a race reported, or a crash before its
  # summary) counts as one failed test.
  if [ "$rc" -ne 0 ] && [ "$failed" -eq 0 ]; then
    failed=1
  fi
  if grep -q "WARNING: ThreadSanitizer" "$log"; then
    echo "tsan: $(basename "$1") reported $(grep -c "WARNING: ThreadSanitizer" "$log") race(s)"
  fi
  echo "tsan: $(basename "$1"): $ran tests run, $passed passed, $failed failed"
  run_total=$((run_total + ran)) passed_total=$((passed_total + passed)) failed_total=$((failed_total + failed))
}
run "$bin/test_kernels"
run "$bin/test_solver"
run "$bin/test_graphics" --gtest_filter='SEMIVARIOGRAM.*:WVGRAM.*'
if [ "$status" -ne 0 ]; then
  echo "tsan: a test failed or a race was reported; the whole output is in build-tsan/*.log" >&2
fi
echo "tsan: $run_total tests run, $passed_total passed, $failed_total failed"
exit "$status"
