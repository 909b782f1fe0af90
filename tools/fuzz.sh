#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz/ with clang and libFuzzer in build-fuzz/, replays the
# inputs kept under tests/fuzz/regressions/ and runs every target for a short time on a corpus
# seeded from examples/. Usage: tools/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-60}"
bash tools/setup.sh
if ! command -v clang++ > /dev/null; then
  echo "fuzz: clang++ is not installed; the fuzz targets were not built" >&2
  exit 1
fi
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVANE_FUZZ=ON
cmake --build build-fuzz -j "$(nproc)"

# Absolute paths: a job moves to its own folder while it runs, so a crash or a runaway
# allocation happens there, and libFuzzer writes the input that did it relative to that folder.
bin="$PWD/build-fuzz/tests/fuzz"
corpus="$PWD/build-fuzz/corpus"
artifacts="$PWD/build-fuzz/artifacts"
targets=(jobfile datafile pedigree relfile)
mkdir -p "$artifacts"
"$bin/fuzz_seeds" examples "$corpus/jobfile" "$corpus/datafile" "$corpus/pedigree" "$corpus/relfile"
# A hang or a runaway allocation is a finding as much as a crash is.
options=(-timeout=20 -rss_limit_mb=2048 -malloc_limit_mb=1024 -close_fd_mask=1)
# fontconfig (under cairo) keeps its caches for the life of the process: not a leak of ours.
export LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp"

for target in "${targets[@]}"; do
  kept=(tests/fuzz/regressions/"$target"/*)
  if [ -e "${kept[0]}" ]; then
    "$bin/fuzz_$target" "${options[@]}" "${kept[@]}"
  fi
done

# The targets run side by side, each for the given time.
pids=()
for target in "${targets[@]}"; do
  "$bin/fuzz_$target" "${options[@]}" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$artifacts/$target-" "$corpus/$target" > "$artifacts/$target.log" 2>&1 &
  pids+=($!)
done
status=0
for k in "${!pids[@]}"; do
  if ! wait "${pids[$k]}"; then
    status=1
  fi
done
for target in "${targets[@]}"; do
  echo "fuzz_$target: $(grep -E '^(Done|stat::number_of_executed_units)' "$artifacts/$target.log" | tr '\n' ' ')"
done
if [ "$status" -ne 0 ]; then
  tail -n 80 "$artifacts"/*.log >&2
  echo "fuzz: a target failed; the input that did it is in $artifacts/" >&2
  # The kept regressions above always fail the run. A new finding of the timed exploration
  # depends on the machine's speed and luck, so it fails the run only when asked for
  # (KORVANE_FUZZ_STRICT=1): the suite stays reproducible, and the finding is printed above
  # to be kept under tests/fuzz/regressions/ with its fix.
  if [ "${KORVANE_FUZZ_STRICT:-0}" = 1 ]; then
    exit "$status"
  fi
  echo "fuzz: reported only; set KORVANE_FUZZ_STRICT=1 to fail on new findings" >&2
fi
exit 0
