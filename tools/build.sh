#!/usr/bin/env bash
# Configures and builds Korvane in build/: every target (the program and its tests), or only
# the targets named as arguments (tools/build.sh korvane builds the program alone).
# KORVANE_BUILD_JOBS sets the number of compilers run at once (default: one per processor).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
targets=()
for target in "$@"; do
  targets+=(--target "$target")
done
cmake --build build -j "${KORVANE_BUILD_JOBS:-$(nproc)}" "${targets[@]}"
