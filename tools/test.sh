#!/usr/bin/env bash
# Builds Korvane and runs the whole test suite: the Release build's tests (build/), the same
# tests built with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/), the tests of
# the threaded code with ThreadSanitizer (build-tsan/), then a short run of each fuzz target
# (build-fuzz/; KORVANE_FUZZ_SECONDS per target, default 60).
#
# Stages overlap where the other leaves processors idle: the clang builds of the thread check
# and of the fuzz targets, and then the thread check itself, run in the background beside the
# Release tests and the sanitizer build and tests (with half the compilers: the foreground
# keeps one per processor). The fuzz targets run last, alone, since their work is bounded by
# time. The foreground stages print as they run; each stage's whole output is kept in
# build-logs/<stage>.log. The screen gets every stage's totals as it ends (tests run, passed,
# failed, seconds), a table of them all at the end, and the closing line
# "suite: N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."
logs="$PWD/build-logs"
mkdir -p "$logs"
processors="$(nproc)"
background_jobs=$(( processors > 1 ? processors / 2 : 1 ))
start=$SECONDS
echo "test: $processors processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"

stages=() failures=0
declare -A took ran passed failed state pids

# The totals of a stage from its log: ctest's summary, or the "N tests run, N passed,
# N failed" line that tools/tsan.sh and tools/fuzz.sh end with; a build has none.
record() {
  local name=$1 seconds=$2 status=$3 log="$logs/$1.log" line
  stages+=("$name")
  took[$name]=$seconds
  state[$name]=$([ "$status" -eq 0 ] && echo ok || echo FAILED)
  ran[$name]=- passed[$name]=- failed[$name]=-
  if line="$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)"; then
    ran[$name]="$(sed -E 's/.* out of ([0-9]+).*/\1/' <<< "$line")"
    failed[$name]="$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<< "$line")"
    passed[$name]=$(( ran[$name] - failed[$name] ))
  elif line="$(grep -E '^[a-z]+: [0-9]+ tests run, [0-9]+ passed, [0-9]+ failed$' "$log" | tail -n 1)"; then
    read -r ran[$name] passed[$name] failed[$name] <<< "$(sed -E 's/.*: ([0-9]+) tests run, ([0-9]+) passed, ([0-9]+) failed/\1 \2 \3/' <<< "$line")"
  elif [[ $name == *-tests || $name == *-run ]]; then
    ran[$name]=0 passed[$name]=0 failed[$name]=1  # tests that did not get as far as their summary
  fi
  [ "$status" -eq 0 ] || failures=$((failures + 1))
  echo "== $name: ${state[$name]} in ${seconds} s; tests run ${ran[$name]}, passed ${passed[$name]}," \
       "failed ${failed[$name]}; load average $(cut -d' ' -f1-3 /proc/loadavg)"
}

# A stage in the foreground: its output on the screen and in its log.
foreground() {
  local name=$1 begun=$SECONDS status=0
  shift
  echo "== $name: $*"
  "$@" 2>&1 | tee "$logs/$name.log" || status=$?
  record "$name" $((SECONDS - begun)) "$status"
}

# Stages in the background, one after the other, each into its log; the chain stops at the
# first that fails. `collect` waits for the chain and records its stages.
background() {
  local chain=$1
  shift
  rm -f "$logs/$chain.done"
  (
    for stage in "$@"; do
      name="${stage%%=*}" begun=$SECONDS status=0
      bash -c "${stage#*=}" > "$logs/$name.log" 2>&1 || status=$?
      echo "$name $((SECONDS - begun)) $status" >> "$logs/$chain.done"
      [ "$status" -eq 0 ] || exit 1
    done
  ) &
  pids[$chain]=$!
  echo "== $chain: started in the background: ${*%%=*}"
}
collect() {
  local chain=$1 name seconds status
  wait "${pids[$chain]}" || true
  while read -r name seconds status; do
    record "$name" "$seconds" "$status"
    [ "$status" -eq 0 ] || tail -n 80 "$logs/$name.log"
  done < "$logs/$chain.done"
}

bash tools/setup.sh
foreground release-build bash tools/build.sh
background clang "tsan-build=KORVANE_BUILD_JOBS=$background_jobs bash tools/tsan.sh --build-only" \
                 "fuzz-build=KORVANE_BUILD_JOBS=$background_jobs bash tools/fuzz.sh --build-only" \
                 "tsan-run=bash tools/tsan.sh --run-only"
if [ "${state[release-build]}" = ok ]; then
  foreground release-tests ctest --test-dir build --output-on-failure -j "$processors"
fi
foreground asan-build bash tools/sanitize.sh --build-only
if [ "${state[asan-build]}" = ok ]; then
  foreground asan-tests bash tools/sanitize.sh --run-only
fi
collect clang
if [ "${state[fuzz-build]:-}" = ok ]; then
  foreground fuzz-run bash tools/fuzz.sh "${KORVANE_FUZZ_SECONDS:-60}" --run-only
fi

echo
printf '%-14s %8s %6s %7s %7s  %s\n' stage seconds run passed failed status
all_passed=0 all_failed=0
for name in "${stages[@]}"; do
  printf '%-14s %8s %6s %7s %7s  %s\n' "$name" "${took[$name]}" "${ran[$name]}" "${passed[$name]}" \
         "${failed[$name]}" "${state[$name]}"
  [ "${passed[$name]}" = - ] || all_passed=$((all_passed + passed[$name]))
  [ "${failed[$name]}" = - ] || all_failed=$((all_failed + failed[$name]))
done
echo "test: $((SECONDS - start)) s in all; load average $(cut -d' ' -f1-3 /proc/loadavg)"
# A stage that failed without a failed test (a build, a race report) still fails the suite.
if [ "$failures" -gt 0 ] && [ "$all_failed" -eq 0 ]; then
  all_failed=$failures
fi
echo "suite: $all_passed passed, $all_failed failed"
[ "$failures" -eq 0 ]
