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
set -euo pipefail
cd "$(dirname "$0")/.."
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
cmake --build build-tsan -j "$(nproc)" --target test_kernels test_solver test_graphics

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
run() {
  echo "tsan: $*"
  if ! "$@" > "build-tsan/$(basename "$1").log" 2>&1; then
    tail -n 120 "build-tsan/$(basename "$1").log" >&2
    status=1
  fi
}
run "$bin/test_kernels"
run "$bin/test_solver"
run "$bin/test_graphics" --gtest_filter='SEMIVARIOGRAM.*:WVGRAM.*'
if [ "$status" -ne 0 ]; then
  echo "tsan: a test failed or a race was reported; the whole output is in build-tsan/*.log" >&2
fi
exit "$status"
