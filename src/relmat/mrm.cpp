// The matrix itself of a relationship entry that holds only its inverse, for relationship-model
// (mrm) terms, whose variance is a weighted sum of relationship matrices and not of inverses.
// The matrix is formed once per job by a dense inversion and stays in RWORK after the entry's
// other data, recorded in the entry's matrix fields.
#include <algorithm>
#include <ostream>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/workspace.h"
#include "kernels/kernels.h"
#include "relmat/relmat.h"

namespace korvane::relmat {

namespace {

// Work reals per row of the dense inverter in its blocked form (from order 100 on).
constexpr std::int64_t kBlockedInverterWidth = 160;
constexpr std::int64_t kBlockedInverterOrder = 100;

// The first six and the last four values of a packed matrix of m values, on the listing file.
void listEnds(Job& job, const double* a, std::int64_t m) {
  if (job.LISTUNIT != kKsl) return;
  std::ostream& out = jobcontrol::CHANNEL(job, kKsl);
  for (std::int64_t k = 0; k < 6 && k < m; ++k) out << jobcontrol::fmtF(a[k], 12, 3);
  out << '\n';
  for (std::int64_t k = std::max<std::int64_t>(m - 4, 0); k < m; ++k) out << jobcontrol::fmtF(a[k], 12, 3);
  out << "  E92_453\n";
}

// Packs the stored inverse of entry e (sparse rows or a packed triangle) into `a`.
void packInverse(const Job& job, std::int32_t e, double* a) {
  const INVERSEROWS inv(job, e);
  for (std::int64_t i = 1; i <= inv.order(); ++i) {
    double* row = a + i * (i - 1) / 2;
    std::fill(row, row + i, 0.0);
    inv.row(i, [&](std::int64_t j, double v) { row[j - 1] = v; });
  }
}

}  // namespace

void MRMREINVERT(Job& job, std::int32_t e) {
  RELMATENTRY& t = job.relmat.entry(e);
  const std::int64_t n = field(t, kOrder), kind = field(t, kInvKind);
  jobcontrol::Workspace& w = job.work;
  const std::int64_t oldUsed = w.RWUSED;
  if (kind == kDiagonal) {
    const std::int64_t p = jobcontrol::TAKERWORK(job, n);
    if (p == 0) return;
    const double* inv = w.RPTR(field(t, kInvValues));
    for (std::int64_t i = 0; i < n; ++i) w.R(p + i) = inv[i] == 0.0 ? 0.0 : 1.0 / inv[i];
    field(t, kMatKind) = kDiagonal;
    field(t, kMatValues) = p;
    return;
  }
  if (kind != kSparseRows && kind != kDensePacked) {
    jobcontrol::QUEUEMESSAGE(job, "MRM component matrix not available", jobcontrol::kAbort);
    return;
  }
  const std::int64_t m = n * (n + 1) / 2;
  const std::int64_t p = jobcontrol::TAKERWORK(job, m);
  if (p == 0) return;
  double* a = w.RPTR(p);
  packInverse(job, e, a);
  listEnds(job, a, m);
  std::vector<double> tol(n);
  std::vector<double> work(n >= kBlockedInverterOrder ? kBlockedInverterWidth * n : n);
  double logdet = 0.0;
  std::int32_t zero = 0, nsing = 0, nneg = 0;
  kernels::SMIDENSE(job, a, static_cast<std::int32_t>(n), logdet, tol.data(), work.data(), zero, nsing, nneg, 0, 0);
  listEnds(job, a, m);
  if (zero > 0 || nsing > 0) {
    // Nothing of the failed matrix is left recorded: the entry keeps its inverse only.
    w.RWUSED = oldUsed;
    field(t, kMatKind) = 0;
    field(t, kMatValues) = 0;
    jobcontrol::QUEUEMESSAGE(job, "Failed to reinvert an mrm component term.", jobcontrol::kAbort);
    return;
  }
  field(t, kMatKind) = kDensePacked;
  field(t, kMatValues) = p;
}

}  // namespace korvane::relmat
