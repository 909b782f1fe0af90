#!/usr/bin/env bash
# Builds the program alone (not the test programs) and runs the example analysis in examples/
# (results land beside the job file).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/build.sh korvane
cd examples
../build/korvane "${1:-dyestuff.ks}"
