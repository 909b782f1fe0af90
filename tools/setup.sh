#!/usr/bin/env bash
# Installs the Debian packages Korvane builds and tests with (needs root; skipped when present).
set -euo pipefail
# clang with its runtime (libFuzzer, the sanitizers) and OpenMP library (with its race-detection
# tool library) builds the fuzz targets and the thread check; FLTK builds the
# window of the front end, whose tests run in a virtual X server (xvfb-run, with xauth).
PACKAGES=(build-essential cmake libgtest-dev libopenblas-dev liblapack-dev libmetis-dev zlib1g-dev
          libxml2-utils r-base-core clang libclang-rt-dev libomp-dev libcairo2-dev fonts-dejavu-core
          ghostscript libfltk1.3-dev xvfb xauth)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${missing[@]}"
fi
