#!/usr/bin/env bash
# Whole-run timing of Korvane on the InstEval lecture evaluations (73,421 records; crossed
# students s, lecturers d and dept:service) against lme4's lmer REML fit of the same model on
# the same data, in the same run. R's lme4 (Debian r-cran-lme4) ships the data: the script
# exports it to CSV and writes the command file.
#
# Usage: bench/insteval.sh [korvane binary] [repetitions]   (default build/korvane, 5)
# Korvane runs on OMP_NUM_THREADS threads (all cores when unset). Prints each repetition's
# wall times, Korvane's processor time (user + system) and the load average, then the median
# ratio lmer / Korvane and Korvane's median processor time.
set -euo pipefail
KORVANE=$(realpath "${1:-build/korvane}")
REPS=${2:-5}
DIR=$(mktemp -d /tmp/korvane_insteval.XXXXXX)
trap 'rm -rf "$DIR"' EXIT
cd "$DIR"

Rscript --vanilla -e '
  suppressMessages(library(lme4))
  d <- InstEval
  write.csv(data.frame(s = d$s, d = d$d, dept = d$dept, service = d$service, y = d$y),
            "insteval.csv", row.names = FALSE, quote = FALSE)' >/dev/null

cat > insteval.ks <<'EOF'
InstEval: lecture evaluations, crossed students and lecturers
 s !A
 d !A
 dept !A
 service !A
 y
insteval.csv !SKIP 1
y ~ mu service !r s d dept.service
EOF

cat > lmer.R <<'EOF'
suppressMessages(library(lme4))
t0 <- Sys.time()
m <- lmer(y ~ service + (1 | s) + (1 | d) + (1 | dept:service), data = InstEval, REML = TRUE)
t1 <- Sys.time()
cat(sprintf("%.3f %.6f\n", as.numeric(difftime(t1, t0, units = "secs")), as.numeric(logLik(m))))
EOF

now() { date +%s.%N; }
ratios=()
cpus=()
for rep in $(seq 1 "$REPS"); do
  load=$(cut -d' ' -f1 /proc/loadavg)
  t0=$(now)
  /usr/bin/time -f '%U %S' -o korvane.time "$KORVANE" insteval.ks >/dev/null 2>&1 ||
    { echo "korvane failed"; tail -5 insteval.ksr; exit 1; }
  t1=$(now)
  read -r user system < <(tail -1 korvane.time)
  cpu=$(echo "$user + $system" | bc -l)
  cpus+=("$cpu")
  # lmer makes many small BLAS calls: OpenBLAS's threads spin between them and on a shared
  # machine slowed the fit 30-fold, so R gets the single BLAS thread that suits it best.
  read -r lmer logl < <(OPENBLAS_NUM_THREADS=1 Rscript --vanilla lmer.R)
  k=$(echo "$t1 - $t0" | bc -l)
  r=$(echo "$lmer / $k" | bc -l)
  ratios+=("$r")
  printf 'rep %d: korvane %.2f s (whole run, processor %.2f s), lmer fit %.2f s (REML logLik %s), ratio %.2f, load %s\n' \
    "$rep" "$k" "$cpu" "$lmer" "$logl" "$r" "$load"
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
printf 'median ratio lmer / korvane: %.2f; korvane median processor time %.2f s (threads %s)\n' \
  "$(median "${ratios[@]}")" "$(median "${cpus[@]}")" "${OMP_NUM_THREADS:-all}"
grep -i "loglik" insteval.ksr | tail -3 || true
