#!/usr/bin/env bash
# Installs the Debian packages Korvane builds and tests with (needs root; skipped when present).
# When another install holds the package manager's locks, it waits for them instead of failing.
set -euo pipefail
# clang with its runtime (libFuzzer, the sanitizers) and OpenMP library (with its race-detection
# tool library) builds the fuzz targets and the thread check; FLTK builds the
# window of the front end, whose tests run in a virtual X server (xvfb-run, with xauth).
PACKAGES=(build-essential cmake libgtest-dev libopenblas-dev liblapack-dev libmetis-dev zlib1g-dev
          libxml2-utils r-base-core clang libclang-rt-dev libomp-dev libcairo2-dev fonts-dejavu-core
          ghostscript libfltk1.3-dev xvfb xauth)
# How long to wait for a lock held by another install, and how often to look again.
LOCK_WAIT_SECONDS=600
LOCK_RETRY_SECONDS=5

# apt waits for dpkg's own lock (DPkg::Lock::Timeout) but fails at once on the package lists'
# and the download cache's locks: a command that failed on a held lock is run again until the
# wait is used up. Any other failure ends the setup at once.
apt_waiting_for_locks() {
  local waited=0 status errors
  errors="$(mktemp)"
  while true; do
    status=0
    "$@" 2> "$errors" || status=$?
    cat "$errors" >&2
    if [ "$status" -eq 0 ] || ! grep -q 'Could not get lock' "$errors" \
       || [ "$waited" -ge "$LOCK_WAIT_SECONDS" ]; then
      rm -f "$errors"
      return "$status"
    fi
    echo "setup: another install holds the package manager's lock; waiting (${waited}s so far)" >&2
    sleep "$LOCK_RETRY_SECONDS"
    waited=$((waited + LOCK_RETRY_SECONDS))
  done
}

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=()
  [ "$(id -u)" -eq 0 ] || SUDO=(sudo)
  apt=("${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$LOCK_WAIT_SECONDS")
  apt_waiting_for_locks "${apt[@]}" update
  apt_waiting_for_locks "${apt[@]}" install -y "${missing[@]}"
fi
