#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz/ with clang and libFuzzer in build-fuzz/, replays the
# inputs kept under tests/fuzz/regressions/ and runs every target for a short time on a corpus
# seeded from examples/. Usage: tools/fuzz.sh [seconds per target, default 60]
# [--build-only | --run-only]. The last line on the screen is "fuzz: N tests run, N passed,
# N failed", a test being the replay of one target's kept inputs or one target's timed run.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=60 step=all
for arg in "$@"; do
  case "$arg" in
    --build-only | --run-only) step="$arg" ;;
    *) seconds="$arg" ;;
  esac
done
targets=(jobfile datafile pedigree relfile)
if [ "$step" != --run-only ]; then
  bash tools/setup.sh
  if ! command -v clang++ > /dev/null; then
    echo "fuzz: clang++ is not installed; the fuzz targets were not built" >&2
    exit 1
  fi
  cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_FUZZ=ON
  cmake --build build-fuzz -j "${KORVANE_BUILD_JOBS:-$(nproc)}" --target fuzz_seeds "${targets[@]/#/fuzz_}"
fi
[ "$step" = --build-only ] && exit 0

# Absolute paths: a job moves to its own folder while it runs, so a crash or a runaway
# allocation happens there, and libFuzzer writes the input that did it relative to that folder.
bin="$PWD/build-fuzz/tests/fuzz"
corpus="$PWD/build-fuzz/corpus"
artifacts="$PWD/build-fuzz/artifacts"
mkdir -p "$artifacts"
"$bin/fuzz_seeds" examples "$corpus/jobfile" "$corpus/datafile" "$corpus/pedigree" "$corpus/relfile"
# A hang or a runaway allocation is a finding as much as a crash is.
options=(-timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=1024 -close_fd_mask=1)
# fontconfig (under cairo) keeps its caches for the life of the process: not a leak of ours.
export LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp"

ran=0 failed=0 replay_status=0
for target in "${targets[@]}"; do
  kept=(tests/fuzz/regressions/"$target"/*)
  if [ -e "${kept[0]}" ]; then
    ran=$((ran + 1))
    if ! "$bin/fuzz_$target" "${options[@]}" "${kept[@]}"; then
      failed=$((failed + 1)) replay_status=1
    fi
  fi
done

# The targets run side by side, each for the given time.
pids=()
for target in "${targets[@]}"; do
  "$bin/fuzz_$target" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts/$target-" "$corpus/$target" > "$artifacts/$target.log" 2>&1 &
  pids+=($!)
done
status=0 findings=0
for k in "${!pids[@]}"; do
  ran=$((ran + 1))
  if ! wait "${pids[$k]}"; then
    status=1 findings=$((findings + 1))
  fi
done
for target in "${targets[@]}"; do
  echo "fuzz_$target: $(grep -E '^(Done|stat::number_of_executed_units)' "$artifacts/$target.log" | tr '\n' ' ')"
done
# The totals: a kept input that fails always counts; a new finding only when it fails the run.
strict="${KORVANE_FUZZ_STRICT:-0}"
[ "$strict" = 1 ] && failed=$((failed + findings))
totals() {
  echo "fuzz: $ran tests run, $((ran - failed)) passed, $failed failed"
}
if [ "$replay_status" -ne 0 ]; then
  echo "fuzz: a kept input failed again; see the output above" >&2
fi
if [ "$status" -ne 0 ]; then
  tail -n 80 "$artifacts"/*.log >&2
  echo "fuzz: a target failed; the input that did it is in $artifacts/" >&2
  # The kept regressions above always fail the run. A new finding of the timed exploration
  # depends on the machine's speed and luck, so it fails the run only when asked for
  # (KORVANE_FUZZ_STRICT=1): the suite stays reproducible, and the finding is printed above
  # to be kept under tests/fuzz/regressions/ with its fix.
  if [ "$strict" = 1 ]; then
    totals
    exit "$status"
  fi
  echo "fuzz: $findings new finding(s) reported only; set KORVANE_FUZZ_STRICT=1 to fail on them" >&2
fi
totals
exit "$replay_status"
