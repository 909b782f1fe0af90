// Inversion and log-determinant of the relationship matrices read from files: the !ADD
// increment, the choice among the three dense inverters (Cholesky; digit-tolerance;
// singular-tolerant with Lagrangian rows), diagonal matrices, the log-determinant of a dense
// inverse (exact, or the compound-symmetry approximation for large orders) and GIVLOGDET for
// sparse inverses. Each FINISH routine fills the table entry in the form of its case.
#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <ostream>
#include <string>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/timer.h"
#include "kernels/kernels.h"
#include "relmat/relfile.h"
#include "relmat/relmat.h"

namespace korvane::relmat {

using jobcontrol::CHANNEL;
using jobcontrol::fmtF;
using jobcontrol::fmtG;
using jobcontrol::fmtI;

namespace {

constexpr std::int64_t kApproxOrder = 1000;       // dense inverses from this order: approximate log|G|
constexpr std::int64_t kTimedOrder = 2000;        // inversions above this order are timed
constexpr double kPivotZero = 1e-7;               // GIVLOGDET: singular pivot, dropped element
constexpr double kNonzeroDiagonal = 1e-6;         // DIAGSTATS: diagonals counted as nonzero
constexpr std::int32_t kDenseRouteDigits = 8;     // GIVLOGDET dense route: pivot tolerance 1e-8 |a_ii|
// Work reals per row handed to SMIDENSE from order 100 upwards; smaller orders get n reals in
// total, so n = 100 gets 16000 and n = 99 gets 99.
constexpr std::int32_t kSmidenseMinWork = 160;
constexpr double kLargeInverse = 999999.0;       // a first inverse element this large is listed as F14.0

// Positions in RWORK count from 1 and lastPos is the last one to be used, so lastPos equal to
// WORKSIZE still fits. The check reserves nothing; it has to come before the first write to the
// area it covers.
void needReals(const Job& job, std::int64_t lastPos) {
  if (lastPos > job.work.WORKSIZE) throw RelWorkspaceShort();
}

// Reals in a lower triangle stored row by row with its diagonal: order 4 takes 10.
std::int64_t packedSize(std::int64_t n) { return n * (n + 1) / 2; }

// Entries count from 1 while the name table counts from 0.
const std::string& entryName(const Job& job, const GLINE& g) { return job.relmat.RELMATNAME[g.entry - 1]; }

// The !ADD increment on the diagonal of a dense matrix read in full; returns the zero
// diagonals counted.
std::int64_t addIncrement(Job& job, GLINE& g, double* a) {
  // Works in place, so the inverters and the kept matrix both see the raised diagonal. With an
  // increment of 0.01, diagonals 0 and 1.5 become 0 and 1.51 and 1 is returned; with nullRows they
  // become 0.01 and 1.51 and 0 is returned.
  if (g.add > 0.0) CHANNEL(job, kKsr) << std::string(10, ' ') << "Diagonal elements of GRM were increased " << fmtF(g.add, 0, 6) << '\n';
  std::int64_t zeros = 0;
  for (std::int64_t i = 1; i <= g.n; ++i) {
    double& d = a[kernels::PACKPOS(i, i) - 1];
    if (d == 0.0) {
      ++zeros;
      if (g.nullRows) d = g.add;
    } else if (g.add > 0.0) {
      d += g.add;
    }
  }
  // With nullRows the zeros have just been filled, so reporting them would wrongly steer
  // chooseInverter to the singular-tolerant route.
  return g.nullRows ? 0 : zeros;
}

// DIAGSTATS of a packed inverse, and the negative diagonals to the .ksx file.
void diagStats(Job& job, const double* inv, std::int64_t n) {
  double lo = 1e10, hi = -1e10, sum = 0.0;
  std::int64_t count = 0, negative = 0;
  for (std::int64_t i = 1; i <= n; ++i) {
    const double d = inv[kernels::PACKPOS(i, i) - 1];
    if (d < -kNonzeroDiagonal) {
      ++negative;
      CHANNEL(job, kKsx) << "Negative diag element " << i << ' ' << fmtG(d, 12, 5) << '\n';
    }
    // Values within 1e-6 of zero stay out of the minimum, mean and maximum; negative ones beyond
    // that are listed above and still enter the statistics.
    if (std::abs(d) <= kNonzeroDiagonal) continue;
    lo = std::min(lo, d), hi = std::max(hi, d), sum += d, ++count;
  }
  std::ostream& ksr = CHANNEL(job, kKsr);
  ksr << " Min Mean Max of " << count << " nonzero diagonal elements:" << fmtG(lo, 12, 5)
      << fmtG(count ? sum / count : 0.0, 12, 5) << fmtG(hi, 12, 5) << '\n';
  if (negative) ksr << negative << " negative diagonal elements listed in the .ksx file.\n";
}

// The top of the inverse: its first element, then rows 2 to 4. A first element of 999999 or
// more is written without decimals, with a note when it dwarfs the matrix's own first element
// (g11 / inv11 below 100 t).
void topOfInverse(Job& job, const double* inv, std::int64_t n, double g11, double tol) {
  std::ostream& ksr = CHANNEL(job, kKsr);
  // The first element alone sets the format for all the rows shown, which keeps their columns
  // aligned.
  const bool large = inv[0] >= kLargeInverse;
  const auto value = [&](double v) { return large ? fmtF(v, 14, 0) : fmtF(v, 12, 4); };
  ksr << value(inv[0]) << " Top of inverse\n";
  // With tol at 1e-10 the limit is 1e-8: g11 = 1 against an inverse element of 2e8 gives 5e-9 and
  // the note, while 1e6 gives 1e-6 and no note.
  if (large && g11 / inv[0] < 100.0 * tol) ksr << " Note: This matrix is close to being singular.\n";
  for (std::int64_t i = 2; i <= std::min<std::int64_t>(n, 4); ++i) {
    std::string line;
    for (std::int64_t j = 1; j <= i; ++j) line += value(inv[kernels::PACKPOS(i, j) - 1]);
    ksr << line << '\n';
  }
}

void advice(std::ostream& ksr) {
  const std::string pad(6, ' ');
  ksr << pad << "!ADD adds 0.000001 to diagonal which may make the matrix positive definite,\n"
      << pad << "!PSD allows Korvane to proceed with a special extended 'inverse',\n"
      << pad << "!ND  allows Korvane to proceed with a negative definite 'inverse' or\n"
      << pad << "!NSD allows Korvane to proceed with a special extended 'inverse'\n\n";
}

// The order of the tests is the precedence. A singular-tolerant qualifier, or a zero diagonal left
// unfilled, wins over digit settings; Cholesky is taken when no digit setting was given; the rest
// go to digit tolerance. Digits = 6 alone gives DigitTolerance, but with two zero diagonals it
// gives SingularTolerant.
Inverter chooseInverter(const GLINE& g, std::int64_t zeros) {
  if (g.singularTolerant || (zeros > 0 && !g.nullRows)) return Inverter::SingularTolerant;
  if (!g.digitTolerance && g.digits == 0 && zeros == 0) return Inverter::Cholesky;
  return Inverter::DigitTolerance;
}

// Fills the entry with positions into RWORK, not copies, so those areas must stay where they are.
// The order is that of the inverse, which can exceed g.n when Lagrangian rows were added.
// kMatValues is set even when keepMatrix is false; kMatKind = 0 then marks the matrix as not held.
void registerDense(Job& job, const GLINE& g, std::int64_t order, std::int64_t inv, bool keepMatrix, std::int64_t groups) {
  RELMATENTRY& t = job.relmat.entry(g.entry);
  field(t, kOrder) = order;
  field(t, kInvKind) = kDensePacked;
  field(t, kLogDet) = g.p - 1;
  field(t, kInvValues) = inv;
  field(t, kMatKind) = keepMatrix ? std::int64_t{kDensePacked} : 0;
  field(t, kMatValues) = g.p;
  field(t, kNoVariance) = groups;
}

// Sparse elimination of GIVLOGDET over linked rows held as maps (both triangles).
double sparseLogDet(std::int64_t n, const double* values, const std::int64_t* start, const std::int32_t* columns,
                    std::int64_t& nsing) {
  // Each off-diagonal element is held under both its row and its column, so a pivot finds all its
  // neighbours in one map whichever of them is eliminated first. Every change below must therefore
  // be made on both sides.
  std::vector<std::map<std::int32_t, double>> links(static_cast<std::size_t>(n));
  std::vector<double> diag(static_cast<std::size_t>(n), 0.0);
  std::vector<std::int32_t> count(static_cast<std::size_t>(n), 1);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t k = start[i]; k < start[i + 1]; ++k) {
      // Stored columns count from 1, the work arrays from 0.
      const std::int32_t c = columns[k] - 1;
      if (c == i) {
        diag[i] += values[k];
      } else if (values[k] != 0.0) {
        links[i][c] += values[k];
        links[c][static_cast<std::int32_t>(i)] += values[k];
        ++count[i], ++count[c];
      }
    }
  std::vector<std::int32_t> order(static_cast<std::size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  // Rows with few elements go first to limit fill-in. The counts come from the matrix as read and
  // are not updated during elimination; the stable sort keeps tied rows in their own order, so the
  // result is repeatable.
  std::stable_sort(order.begin(), order.end(), [&](std::int32_t a, std::int32_t b) { return count[a] < count[b]; });
  double logdet = 0.0;
  std::vector<std::pair<std::int32_t, double>> row;
  for (const std::int32_t k : order) {
    const double g = diag[k];
    // The pivot row is copied before its links are removed, because the updates below still need
    // its values. Unlinking it from its neighbours keeps later pivots from meeting an eliminated
    // row.
    row.assign(links[k].begin(), links[k].end());
    for (const auto& [u, a] : row) links[u].erase(k);
    links[k].clear();
    if (std::abs(g) < kPivotZero) {
      // A null row: counted, its elements dropped; nothing is divided by it.
      ++nsing;
      continue;
    }
    // The absolute value lets negative pivots through, so the result is the logarithm of the
    // absolute determinant.
    logdet += std::log(std::abs(g));
    for (std::size_t x = 0; x < row.size(); ++x) {
      const auto [u, au] = row[x];
      // Subtracts the pivot's contribution from what remains. For diagonals 4 and 3 with 2 between
      // them, the first pivot adds log 4, the second diagonal becomes 3 - 2 * 2 / 4 = 2 and adds
      // log 2: together log 8, the determinant being 12 - 4.
      diag[u] -= au * au / g;
      for (std::size_t y = x + 1; y < row.size(); ++y) {
        const auto [w, aw] = row[y];
        // The lookup creates a zero element when the pair had no link yet, which is how fill-in
        // arises. Each pair is visited once, as y starts after x, and is then mirrored.
        double& uw = links[u][w];
        uw -= au * aw / g;
        if (std::abs(uw) < kPivotZero) {
          // This erase ends the life of the element uw refers to, so uw must not be used after it.
          links[u].erase(w);
          links[w].erase(u);
        } else {
          links[w][u] = uw;
        }
      }
    }
  }
  return logdet;
}

// The approximation from the compound-symmetry form when the dense route lacks workspace.
double approximateLogDet(std::int64_t n, const double* values, const std::int64_t* start, const std::int32_t* columns) {
  double sum = 0.0, d = 0.0, logdet = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t k = start[i]; k < start[i + 1]; ++k) sum += values[k];
    // Relies on each row ending with its diagonal, which is why the column list is not consulted;
    // an empty row would break this.
    const double di = values[start[i + 1] - 1];
    (void)columns;
    d += i + 1 < n ? std::abs(di) : di;
    if (i + 1 < n && std::abs(di) > 1e-8) logdet += std::log(std::abs(di));
  }
  const double r = (sum - d) / ((n - 1) * d);
  return logdet + (n - 1) * std::log(1.0 - r) + std::log(1.0 + (n - 1) * r);
}

}  // namespace

// RWORK holds the log-determinant at g.p - 1, the matrix in the m reals from g.p and the inverse
// from g.p + m. The entry and RWUSED are set after a successful inversion, so a return on failure
// leaves both as they were.
void FINISHDENSEGRM(Job& job, GLINE& g) {
  jobcontrol::Workspace& w = job.work;
  const std::int64_t n = g.n, m = packedSize(n);
  double* a = w.RPTR(g.p);
  // Triplet input already carries its increment; adding it here would count it twice.
  const std::int64_t zeros = g.sparseLayout ? 0 : addIncrement(job, g, a);
  std::ostream& ksr = CHANNEL(job, kKsr);
  // Only the matrix fields are filled on this path, and no log-determinant is stored. A matrix
  // read as triplets is inverted even with mrm set.
  if (g.mrm && !g.sparseLayout) {
    ksr << " Note: GRM inverse not formed because !MRM flag is set.\n";
    RELMATENTRY& t = job.relmat.entry(g.entry);
    field(t, kOrder) = n;
    field(t, kMatKind) = kDensePacked;
    field(t, kMatValues) = g.p;
    w.RWUSED = g.p + m - 1;
    return;
  }
  const Inverter how = chooseInverter(g, zeros);
  const std::int64_t q = g.p + m;  // the inverse follows the matrix
  const std::string& name = entryName(job, g);
  const auto ni = static_cast<std::int32_t>(n);
  double logdet = 0.0;
  std::int64_t order = n, groups = 0;
  bool keep = true;
  if (how == Inverter::Cholesky) {
    // Asks for n * n reals from q although m are copied: 9 against 6 for n = 3. RWUSED at the end
    // covers just the packed part.
    needReals(job, q - 1 + std::max(m, n * n));
    // The inverters overwrite their input, so each route works on a copy and the matrix at g.p
    // survives.
    std::copy(a, a + m, w.RPTR(q));
    std::int32_t info = 0;
    kernels::SMILM(job, w.RPTR(q), w.RPTR(q), ni, logdet, 0, info);
    if (n > kTimedOrder) jobcontrol::STEPTIMER(job, name + " SMILM");
    if (info != 0) {
      ksr << " Failed to invert GRM matrix " << name << " with SMILM. \n"
          << " It may not be Positive Definite. Try !ND or !NSD to .invoke SMIDENSE instead. \n";
      return;
    }
    ksr << " GRM" << g.entry - 1 << " has " << n << " rows,  LogDet " << fmtG(logdet, 13, 6) << ' ' << name << '\n';
  } else {
    std::int32_t zero = 0, nsing = 0, nneg = 0;
    std::vector<double> tol(static_cast<std::size_t>(n));
    if (how == Inverter::SingularTolerant) {
      // Room for up to n added rows, one for each singularity: n = 3 needs 21 reals from q, though
      // with one added row the final inverse has order 4 and takes 10.
      needReals(job, q - 1 + packedSize(2 * n));
      std::copy(a, a + m, w.RPTR(q));
      std::vector<double> buffer(static_cast<std::size_t>(n)), W(static_cast<std::size_t>(n) * n);
      std::vector<std::int32_t> perm(static_cast<std::size_t>(n));
      kernels::SMISING(job, w.RPTR(q), ni, logdet, tol.data(), buffer.data(), W.data(), perm.data(), zero, nsing, nneg,
                       g.digits);
      if (n > kTimedOrder) jobcontrol::STEPTIMER(job, name + " SMISING");
      if (nsing >= 1) ksr << fmtI(nsing, 5) << " Lagrangian rows added.\n";
      order = n + nsing;
      // The entry then offers no matrix, even when no row was added.
      keep = false;
    } else {
      needReals(job, q - 1 + m);
      std::copy(a, a + m, w.RPTR(q));
      const std::int64_t workSize = n >= 100 ? kSmidenseMinWork * n : n;
      std::vector<double> work(static_cast<std::size_t>(workSize));
      kernels::SMIDENSE(job, w.RPTR(q), ni, logdet, tol.data(), work.data(), zero, nsing, nneg, 0, g.digits);
      if (n > kTimedOrder) jobcontrol::STEPTIMER(job, name + " SMIDENSE");
      if (nsing > 0 || nneg > 0) {
        ksr << fmtI(nsing, 5) << " singularities and " << nneg << " negative pivots found inverting " << name << '\n'
            << std::string(6, ' ') << "with singularity criterion 1D" << (g.digits < 5 ? -10 : -g.digits) << '\n';
        advice(ksr);
        // Singularities end this route in any case; negative pivots are accepted only with
        // digitTolerance. Two negative pivots pass under !ND but abort when only !PRE was given.
        if (nsing > 0 || !g.digitTolerance) {
          jobcontrol::QUEUEMESSAGE(job, "GRM matrix is not positive definite: " + name, jobcontrol::kAbort);
          return;
        }
      }
      groups = g.groups;
      // nsing is 0 once this point is reached, so clearing zero keeps the nsing - zero listed
      // below from going negative.
      zero = 0;
    }
    ksr << " GRM" << g.entry - 1 << " has " << order << " rows; " << zero << " zero, " << nsing - zero << " singular and "
        << nneg << " negative diagonals.  LogDet " << fmtG(logdet, 13, 6) << ' ' << name << '\n';
  }
  w.R(g.p - 1) = logdet;
  topOfInverse(job, w.RPTR(q), order, a[0], g.tol);
  diagStats(job, w.RPTR(q), order);
  registerDense(job, g, order, q, keep, groups);
  // Gives back whatever was checked for beyond the inverse of the final order.
  w.RWUSED = q + packedSize(order) - 1;
}

// Handles both a diagonal matrix, whose inverse is written to the n reals after it, and a diagonal
// inverse, which is registered where it was read.
void FINISHDIAGONAL(Job& job, GLINE& g) {
  jobcontrol::Workspace& w = job.work;
  const std::int64_t n = g.n;
  double* d = w.RPTR(g.p);
  double* inv = d;
  if (g.grm) {
    needReals(job, g.p + 2 * n - 1);
    inv = w.RPTR(g.p + n);
  }
  std::int64_t zeros = 0, negative = 0, nonzero = 0;
  double logdet = 0.0, lo = 0.0, hi = 0.0, sum = 0.0;
  for (std::int64_t i = 0; i < n; ++i) {
    // A zero diagonal gets no increment here and stays a row without variance.
    if (g.grm && !g.sparseLayout && d[i] != 0.0) d[i] += g.add;
    if (i == 0) lo = hi = d[i];
    lo = std::min(lo, d[i]), hi = std::max(hi, d[i]);
    // Zeros get a zero inverse instead of a division, add nothing to the log-determinant and are
    // reported through kNoVariance.
    if (d[i] == 0.0) {
      ++zeros;
      if (g.grm) inv[i] = 0.0;
      continue;
    }
    if (d[i] < 0.0) ++negative;
    ++nonzero, sum += d[i];
    if (g.grm) inv[i] = 1.0 / d[i];
    logdet += std::log(std::abs(d[i]));
  }
  // The entry stores the log-determinant of the matrix, not of its inverse. Inverse diagonals 4
  // and 0.5 sum to log 2, stored as -log 2, which matches the matrix diagonals 0.25 and 2.
  if (!g.grm) logdet = -logdet;
  // A given value replaces the computed one, so this has to follow the sign change.
  if (g.logDetMode == LogDetMode::Given) logdet = g.givenLogDet;
  w.R(g.p - 1) = logdet;
  RELMATENTRY& t = job.relmat.entry(g.entry);
  field(t, kOrder) = n;
  field(t, kInvKind) = kDiagonal;
  field(t, kLogDet) = g.p - 1;
  field(t, kInvValues) = g.grm ? g.p + n : g.p;
  field(t, kMatKind) = g.grm ? std::int64_t{kDiagonal} : 0;
  field(t, kMatValues) = g.grm ? g.p : 0;
  field(t, kNoVariance) = zeros;
  w.RWUSED = g.p + (g.grm ? 2 * n : n) - 1;
  std::ostream& ksr = CHANNEL(job, kKsr);
  ksr << " Min Mean Max LogDet of " << nonzero << " nonzero diagonal elements:" << fmtG(lo, 12, 5)
      << fmtG(nonzero ? sum / nonzero : 0.0, 12, 5) << fmtG(hi, 12, 5) << fmtG(logdet, 12, 5) << '\n';
  if (zeros || negative)
    ksr << " Diagonal matrix ( " << n << ") with " << zeros << " ZERO and " << negative << " negative elements.\n";
}

// The log-determinant comes from one of three sources: the given value, an exact factorisation, or
// the approximation. In Automatic mode order 999 is factorised and order 1000 approximated; Forced
// factorises at any order.
void FINISHDENSEGIV(Job& job, GLINE& g) {
  jobcontrol::Workspace& w = job.work;
  const std::int64_t n = g.n, m = packedSize(n);
  std::ostream& ksr = CHANNEL(job, kKsr);
  double logdet = 0.0;
  // Counts gathered while reading serve the listing unless the factorisation replaces them with
  // its own.
  std::int64_t zero = g.diag.zero, singular = g.diag.small, negative = std::max(g.diag.negative, g.groups);
  if (g.logDetMode == LogDetMode::Given) {
    logdet = g.givenLogDet;
    ksr << " Note: Using specified LogDet(GRM) value: " << fmtG(logdet, 12, 4) << '\n';
  } else if (g.logDetMode == LogDetMode::Forced || n < kApproxOrder) {
    // The factorisation destroys its input, so it runs on a scratch copy behind the inverse, which
    // doubles the space needed for a while.
    needReals(job, g.p + 2 * m - 1);
    double* copy = w.RPTR(g.p + m);
    std::copy(w.RPTR(g.p), w.RPTR(g.p) + m, copy);
    std::vector<double> tol(static_cast<std::size_t>(n));
    std::vector<double> work(static_cast<std::size_t>(n >= 100 ? kSmidenseMinWork * n : n));
    std::int32_t z = 0, s = 0, neg = 0;
    double invLogDet = 0.0;
    kernels::SMIDENSE(job, copy, static_cast<std::int32_t>(n), invLogDet, tol.data(), work.data(), z, s, neg, 1, g.digits);
    logdet = -invLogDet;
    zero = z, singular = s - z, negative = neg;
  } else {
    // Treats the inverse as having one average diagonal and one average covariance, whose
    // determinant is dbar^n (1 - r)^(n - 1) (1 + (n - 1) r). The factor 2 in cbar is there because
    // sumAll covers one triangle. In small numbers, n = 3 with diagonals 2 and covariances 1 gives
    // r = 0.5 and determinant 8 * 0.25 * 2 = 4, hence -log 4.
    const double nn = static_cast<double>(n);
    const double dbar = g.diag.sumDiag / nn;
    const double cbar = 2.0 * (g.diag.sumAll - g.diag.sumDiag) / (nn * (nn - 1));
    const double r = cbar / dbar;
    logdet = -(nn * std::log(std::abs(dbar)) + (nn - 1) * std::log(std::abs(1 - r)) + std::log(std::abs(1 + (nn - 1) * r)));
    ksr << " Note: Using an approximate LogDet(GRM) value: " << fmtG(logdet, 12, 4) << '\n'
        << std::string(6, ' ') << " The value affects the reported LogL but not the parameter estimates.\n"
        << std::string(6, ' ') << " Use the !Ldet qualifier to force Korvane to calculate it or to set the value.\n";
  }
  ksr << " GRM" << g.entry - 1 << " has " << n << " rows; " << zero << " zero, " << singular << " singular and " << negative
      << " negative diagonals.  LogDet " << fmtG(logdet, 13, 6) << ' ' << entryName(job, g) << '\n';
  w.R(g.p - 1) = logdet;
  registerDense(job, g, n, g.p, false, g.groups);
  // Only the inverse is held: the matrix itself is formed for mrm() terms when one asks.
  field(job.relmat.entry(g.entry), kMatValues) = 0;
  // Ends the used area at the inverse, releasing the scratch copy.
  w.RWUSED = g.p + m - 1;
}

// Returns the log-determinant of the matrix as passed, without the sign change FINISHDENSEGIV
// makes, so a caller holding an inverse must negate it. n must be at least 1, since start[n - 1]
// is read and freeReals is divided by n.
double GIVLOGDET(Job& job, std::int64_t n, const double* values, const std::int64_t* start, const std::int32_t* columns,
                 std::int64_t freeReals, std::int64_t& nsing) {
  nsing = 0;
  // Leaves the last row out of the count. The limit uses whole-number division: for n = 10 it is
  // 30, so a full triangle with 45 elements before its last row goes dense.
  const std::int64_t beforeLast = start[n - 1] - start[0];
  if (beforeLast <= n * (n / 3)) return sparseLogDet(n, values, start, columns, nsing);
  // For n = 10 this asks for at least 60 free reals against a triangle of 55. The triangle itself
  // is a local vector, so RWORK is not written. nsing stays 0 when the approximation is used.
  if (freeReals / n <= n / 2) {
    jobcontrol::QUEUEMESSAGE(job, "Not enough workspace to calculate LogDet of GIV matrix", jobcontrol::kError);
    jobcontrol::QUEUEMESSAGE(job, "Using an approximation based on average (co)variances", jobcontrol::kError);
    jobcontrol::QUEUEMESSAGE(job, "The reported Log Likelihood value will not be correct", jobcontrol::kError);
    return approximateLogDet(n, values, start, columns);
  }
  // Dense route: scatter into a packed triangle and factorise.
  std::vector<double> a(static_cast<std::size_t>(packedSize(n)), 0.0);
  // PACKPOS counts from 1, as the stored columns already do, so only the row is shifted.
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t k = start[i]; k < start[i + 1]; ++k) a[static_cast<std::size_t>(kernels::PACKPOS(i + 1, columns[k]) - 1)] = values[k];
  std::vector<double> tol(static_cast<std::size_t>(n));
  std::vector<double> work(static_cast<std::size_t>(n >= 100 ? kSmidenseMinWork * n : n));
  std::int32_t zero = 0, s = 0, neg = 0;
  double logdet = 0.0;
  kernels::SMIDENSE(job, a.data(), static_cast<std::int32_t>(n), logdet, tol.data(), work.data(), zero, s, neg, 1,
                    kDenseRouteDigits);
  nsing = s;
  return logdet;
}

}  // namespace korvane::relmat
