#!/usr/bin/env bash
# Runs every job of examples/ with one korvane binary and keeps what each run writes, or compares
# two such collections, so that a change meant to leave the numbers alone can be shown to do so.
#
#   tools/compare_examples.sh run KORVANE OUTDIR    run examples/*.ks in OUTDIR (a fresh copy)
#   tools/compare_examples.sh diff OUTDIR1 OUTDIR2  compare, the run's date, time, folder and
#                                                    machine memory lines left out; exit 1 on a
#                                                    difference
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

# Lines that differ between two runs of the same build: the header's date and memory, the
# screen's workspace line (its size follows the machine's memory), the working folder, the
# finish and start times, the graph files' creation date.
volatile='Korvane Mixed Model|^ *[0-9.]+ Gbyte, |^ Folder: |Finished: |CreationDate|StartTime = |FinishAt = '

case "${1:-}" in
  run)
    [ $# -eq 3 ] || { echo "usage: $0 run KORVANE OUTDIR" >&2; exit 2; }
    bin="$(realpath "$2")"
    out="$3"
    rm -rf "$out"
    mkdir -p "$out"
    cp -r "$here/examples/." "$out/"
    cd "$out"
    for job in *.ks; do
      status=0
      "$bin" "$job" >"${job%.ks}.screen" 2>&1 </dev/null || status=$?
      echo "exit $status" >>"${job%.ks}.screen"
    done
    ;;
  diff)
    [ $# -eq 3 ] || { echo "usage: $0 diff OUTDIR1 OUTDIR2" >&2; exit 2; }
    diff -r -q "$2" "$3" | grep -v ' differ$' && exit 1
    differ=0
    while IFS= read -r file; do
      if ! diff <(grep -aEv "$volatile" "$2/$file") <(grep -aEv "$volatile" "$3/$file") >/dev/null; then
        echo "differs: $file"
        differ=1
      fi
    done < <(cd "$2" && find . -type f | sort)
    exit "$differ"
    ;;
  *)
    sed -n '2,8p' "$0" >&2
    exit 2
    ;;
esac
