#!/usr/bin/env bash
# Whole-run timing of Korvane on simulated crossed data against lme4's lmer REML fit of the
# same model on the same data, in the same run: y ~ mu + f + random s + random d, with s and d
# levels drawn independently for each record (the d equations fill in densely once the s
# equations are eliminated). The data are simulated once by awk from a seed and written to CSV.
#
# Usage: bench/crossed.sh [korvane binary] [records] [s levels] [d levels] [f levels] [seed]
#                         [lmer timeout s]
#   defaults: build/korvane 250000 25000 5000 500 18 1200   (30,501 equations)
#   KORVANE_ARGS adds options to the Korvane run (say -w6), KORVANE_QUALIFIERS qualifiers to
#   its data line (say !EQN 7); a timeout of 0 skips lmer.
#   LMER_MEMORY_KB caps lmer's virtual memory (default 8 GB).
# Prints Korvane's wall and processor time (user + system), peak memory and the time of each
# iteration, lmer's wall time, the load average before and after, both REML log-likelihoods
# (Korvane's leaves out -(n-p)/2 log 2pi, added back here) and variance components, and the
# ratio lmer / Korvane.
set -euo pipefail
KORVANE=$(realpath "${1:-build/korvane}")
RECORDS=${2:-250000}
S_LEVELS=${3:-25000}
D_LEVELS=${4:-5000}
F_LEVELS=${5:-500}
SEED=${6:-18}
LMER_TIMEOUT=${7:-1200}
LMER_MEMORY_KB=${LMER_MEMORY_KB:-8000000}
DIR=$(mktemp -d /tmp/korvane_crossed.XXXXXX)
trap 'rm -rf "$DIR"' EXIT
cd "$DIR"

# Effects: f fixed (sd 0.5), s ~ N(0, 1), d ~ N(0, 0.5), residual N(0, 2).
awk -v n="$RECORDS" -v ns="$S_LEVELS" -v nd="$D_LEVELS" -v nf="$F_LEVELS" -v seed="$SEED" '
  function gauss() { return sqrt(-2 * log(1 - rand())) * cos(6.283185307179586 * rand()) }
  BEGIN {
    srand(seed)
    for (i = 1; i <= nf; ++i) fe[i] = 0.5 * gauss()
    for (i = 1; i <= ns; ++i) se[i] = gauss()
    for (i = 1; i <= nd; ++i) de[i] = sqrt(0.5) * gauss()
    print "f,s,d,y"
    for (r = 1; r <= n; ++r) {
      f = 1 + int(rand() * nf); s = 1 + int(rand() * ns); d = 1 + int(rand() * nd)
      printf "%d,%d,%d,%.4f\n", f, s, d, 10 + fe[f] + se[s] + de[d] + sqrt(2) * gauss()
    }
  }' > crossed.csv

cat > crossed.ks <<EOF
Crossed: fixed f, random s and d
 f !A
 s !A
 d !A
 y
crossed.csv !SKIP 1 ${KORVANE_QUALIFIERS:-}
y ~ mu f !r s d
EOF

cat > lmer.R <<'EOF'
suppressMessages(library(lme4))
d <- read.csv("crossed.csv", colClasses = c("factor", "factor", "factor", "numeric"))
t0 <- Sys.time()
m <- lmer(y ~ f + (1 | s) + (1 | d), data = d, REML = TRUE)
t1 <- Sys.time()
v <- as.data.frame(VarCorr(m))
cat(sprintf("%.3f %.6f %.8g %.8g %.8g %d %d\n", as.numeric(difftime(t1, t0, units = "secs")),
            as.numeric(logLik(m)), v$vcov[v$grp == "s"], v$vcov[v$grp == "d"],
            v$vcov[v$grp == "Residual"], nrow(d), ncol(getME(m, "X"))))
EOF

now() { date +%s.%N; }
load() { cut -d' ' -f1 /proc/loadavg; }
# The screen's iteration lines ("    n LogL= ..."), each with the seconds since the one before
# (the first since the start: reading, design and ordering included).
stampIterations() {
  local last=$1 line
  while IFS= read -r line; do
    case "$line" in
      *" LogL= "*)
        printf 'iteration %s: %.1f s\n' "$(awk '{ print $1 }' <<<"$line")" "$(echo "$EPOCHREALTIME - $last" | bc -l)"
        last=$EPOCHREALTIME ;;
    esac
  done
}
loadBefore=$(load)
t0=$(now)
# shellcheck disable=SC2086
/usr/bin/time -f '%e %U %S %M' -o korvane.time stdbuf -oL "$KORVANE" ${KORVANE_ARGS:-} crossed.ks 2>&1 |
  stampIterations "$EPOCHREALTIME" || {
  echo "korvane failed"; tail -5 crossed.ksr 2>/dev/null; tail -5 crossed.ksl 2>/dev/null; exit 1; }
t1=$(now)
k=$(echo "$t1 - $t0" | bc -l)
read -r _ user system peak < <(tail -1 korvane.time)
printf 'korvane: %.2f s whole run, processor %.2f s (user %.2f + system %.2f), peak %.2f GiB, load %s -> %s (%s records, s %s, d %s, f %s levels, seed %s)\n' \
  "$k" "$(echo "$user + $system" | bc -l)" "$user" "$system" "$(echo "$peak / 1048576" | bc -l)" "$loadBefore" "$(load)" \
  "$RECORDS" "$S_LEVELS" "$D_LEVELS" "$F_LEVELS" "$SEED"
# The last iteration's line "  n LogL= value ..." and the Sigma column of the component table.
klogl=$(awk '$2 == "LogL=" { v = $3 } END { print v }' crossed.ksr)
kcomp() { awk -v t="$1" '/Model_Term/ { on = 1 } on && $1 == t && NF >= 5 { v = $4 } END { print v }' crossed.ksr; }
ks=$(kcomp s); kd=$(kcomp d); kr=$(kcomp Residual_units)
if [ "$LMER_TIMEOUT" -eq 0 ]; then
  printf 'korvane REML logL %s; components s %s, d %s, residual %s\n' "$klogl" "$ks" "$kd" "$kr"
  exit 0
fi

set +e
# One BLAS thread for R, as in insteval.sh: OpenBLAS's threads spin between lmer's small calls.
lmer_out=$( (ulimit -v "$LMER_MEMORY_KB"; OPENBLAS_NUM_THREADS=1 timeout "$LMER_TIMEOUT" Rscript --vanilla lmer.R) 2>lmer.err)
status=$?
set -e
if [ "$status" -eq 124 ]; then
  echo "lmer: did not finish within $LMER_TIMEOUT s"
  printf 'korvane REML logL %s; components s %s, d %s, residual %s\n' "$klogl" "$ks" "$kd" "$kr"
  exit 0
elif [ "$status" -ne 0 ]; then
  echo "lmer failed (status $status, memory cap $LMER_MEMORY_KB kB):"; tail -3 lmer.err
  exit 0
fi
read -r lmer llogl ls ld lr n p <<<"$lmer_out"
awk -v k="$k" -v lm="$lmer" -v kl="$klogl" -v ll="$llogl" -v n="$n" -v p="$p" \
    -v ks="$ks" -v kd="$kd" -v kr="$kr" -v ls="$ls" -v ld="$ld" -v lr="$lr" 'BEGIN {
  c = -(n - p) / 2 * log(2 * 3.141592653589793)
  printf "lmer: %.2f s REML fit alone\n", lm
  printf "REML logL: korvane %.4f + (n-p)/2 log 2pi term %.4f = %.4f; lmer %.4f; difference %.2e\n",
         kl, c, kl + c, ll, kl + c - ll
  printf "components (korvane / lmer, relative difference): s %.6g / %.6g (%.1e), d %.6g / %.6g (%.1e), residual %.6g / %.6g (%.1e)\n",
         ks, ls, (ks - ls) / ls, kd, ld, (kd - ld) / ld, kr, lr, (kr - lr) / lr
  printf "ratio lmer / korvane: %.2f\n", lm / k }'
