// The combined pedigree-genomic inverse of single-step models,
//   H^-1 = A^-1 + [0 0; 0 tau G^-1 - omega A22^-1],
// from the pedigree's sparse A^-1 (entry 1) and the dense G^-1 of the relationship-file line
// just read. A22^-1 is the Schur complement of A^-1 on the genotyped rows: the other rows are
// eliminated youngest first on sparse rows, so the dense work is confined to the genotyped
// block. The result is registered as a new sparse entry named "Hinv_" + identifier file.
#include <algorithm>
#include <fstream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/tokenizers.h"
#include "kernels/kernels.h"
#include "relmat/pedigree.h"
#include "relmat/relfile.h"
#include "relmat/relmat.h"

namespace korvane::relmat {

using jobcontrol::CHANNEL;
using jobcontrol::kAbort;
using jobcontrol::QUEUEMESSAGE;

namespace {

constexpr float kSmallWeight = 0.1f;     // omega or tau below this take their defaults
constexpr std::size_t kNamedErrors = 5;  // identifiers named in the messages

// Reads the identifier file: the A^-1 row (birth-order position) of each G row. Leading
// unknown identifiers are skipped; unknown, missing and repeated identifiers after that are
// Errors naming them. Returns an empty map on failure (with the Abort queued).
std::vector<std::int32_t> genotypedRows(Job& job, const std::string& file, std::int64_t nG) {
  std::ifstream in(file);
  if (!in) {
    QUEUEMESSAGE(job, "Unable to open HINV ID file " + file, kAbort);
    return {};
  }
  std::vector<std::int32_t> rows;
  std::vector<char> taken(static_cast<std::size_t>(job.ped.tree.COUNT) + 1, 0);
  std::vector<std::string> bad;
  std::string line;
  std::ostream& ksr = CHANNEL(job, kKsr);
  while (static_cast<std::int64_t>(rows.size()) < nG && std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string id(jobcontrol::trimRight(std::string_view(line).substr(0, std::min<std::size_t>(line.size(), kIdWidth))));
    const std::int32_t level = PEDIGREELEVEL(job, id);
    if (level == 0) {
      ksr << " Note: GRM identifier " << id << " is not in the pedigree list.\n";
      if (rows.empty()) continue;
      bad.push_back(id + " (unknown)");
    } else if (level == kNotInPedigree) {
      bad.push_back(id + " (not in the pedigree)");
    } else if (taken[static_cast<std::size_t>(level)]) {
      bad.push_back(id + " (repeated)");
    } else {
      taken[static_cast<std::size_t>(level)] = 1;
    }
    rows.push_back(level > 0 ? level : 0);
  }
  if (static_cast<std::int64_t>(rows.size()) < nG) {
    QUEUEMESSAGE(job, "Insufficient identifiers in HINV ID file " + file, kAbort);
    return {};
  }
  if (!bad.empty()) {
    for (std::size_t k = 0; k < std::min(bad.size(), kNamedErrors); ++k)
      QUEUEMESSAGE(job, "HINV identifier " + bad[k], jobcontrol::kError);
    QUEUEMESSAGE(job, "Invalid identifiers in HINV ID file " + file, kAbort);
    return {};
  }
  return rows;
}

// HINVA22: the rows of H^-1 (lower triangle, by A^-1 row) from A^-1 and the packed G^-1.
std::vector<std::map<std::int32_t, double>> HINVA22(const INVERSEROWS& A, const double* Ginv,
                                                    const std::vector<std::int32_t>& map, double omega, double tau) {
  const std::int64_t n = A.order();
  const auto nG = static_cast<std::int64_t>(map.size());
  // Slots: the genotyped rows first in G order, then the others in ascending row order.
  std::vector<std::int32_t> slot(static_cast<std::size_t>(n) + 1, 0);
  for (std::int64_t i = 0; i < nG; ++i) slot[static_cast<std::size_t>(map[i])] = static_cast<std::int32_t>(i + 1);
  std::int32_t next = static_cast<std::int32_t>(nG);
  for (std::int64_t r = 1; r <= n; ++r)
    if (!slot[r]) slot[r] = ++next;
  // D over the genotyped slots, and the other slots' rows (columns below the slot, diagonal apart).
  std::vector<double> D(static_cast<std::size_t>(kernels::PACKPOS(nG, nG)), 0.0);
  const std::int64_t others = n - nG;
  std::vector<std::map<std::int32_t, double>> low(static_cast<std::size_t>(others));
  std::vector<double> diag(static_cast<std::size_t>(others), 0.0);
  auto add = [&](std::int32_t s, std::int32_t t, double v) {  // element (s, t) of the slot matrix, t <= s
    if (s <= nG)
      D[kernels::PACKPOS(s, t) - 1] += v;
    else if (s == t)
      diag[s - nG - 1] += v;
    else
      low[s - nG - 1][t] += v;
  };
  for (std::int64_t r = 1; r <= n; ++r)
    A.row(r, [&](std::int64_t c, double v) {
      const std::int32_t s = slot[r], t = slot[c];
      add(std::max(s, t), std::min(s, t), omega * v);
    });
  // Eliminate slots n .. nG + 1 (no pivot test: a pedigree's A^-1 is positive definite).
  std::vector<std::pair<std::int32_t, double>> row;
  for (std::int64_t p = n; p > nG; --p) {
    const double d = diag[p - nG - 1];
    row.assign(low[p - nG - 1].begin(), low[p - nG - 1].end());
    for (std::size_t x = 0; x < row.size(); ++x)
      for (std::size_t y = 0; y <= x; ++y) add(row[x].first, row[y].first, -row[x].second * row[y].second / d);
  }
  // D = omega A22^-1; H^-1 rows: A^-1 plus tau G^-1 - D on the genotyped block.
  std::vector<std::map<std::int32_t, double>> H(static_cast<std::size_t>(n) + 1);
  for (std::int64_t r = 1; r <= n; ++r)
    A.row(r, [&](std::int64_t c, double v) { H[r][static_cast<std::int32_t>(c)] += v; });
  for (std::int64_t i = 1; i <= nG; ++i)
    for (std::int64_t j = 1; j <= i; ++j) {
      const std::int32_t a = map[i - 1], b = map[j - 1];
      const std::size_t at = static_cast<std::size_t>(kernels::PACKPOS(i, j) - 1);
      H[std::max(a, b)][std::min(a, b)] += tau * Ginv[at] - D[at];
    }
  return H;
}

}  // namespace

void FORMHINV(Job& job, const std::string& idFile, double& omega, double& tau) {
  if (omega < kSmallWeight) omega = 1.0;
  if (tau < kSmallWeight) tau = omega;
  RELMATSTATE& t = job.relmat;
  const std::int32_t gEntry = t.NRELMAT;
  if (t.NRELMAT < 2 || field(t.entry(kPedigreeEntry), kInvKind) != kSparseRows ||
      field(t.entry(kPedigreeEntry), kOrder) < 1) {
    QUEUEMESSAGE(job, "Can't for HINV matrix because no NRM matrix (inverse) found!", kAbort);
    return;
  }
  if (field(t.entry(gEntry), kNoVariance) != 0) {
    QUEUEMESSAGE(job, "Can't for HINV matrix with genetic groups!", kAbort);
    return;
  }
  if (field(t.entry(gEntry), kInvKind) != kDensePacked) {
    QUEUEMESSAGE(job, "Can't for HINV matrix because no dense GRM matrix (inverse) found!", kAbort);
    return;
  }
  const std::int64_t nG = field(t.entry(gEntry), kOrder);
  const std::vector<std::int32_t> map = genotypedRows(job, idFile, nG);
  if (map.empty()) return;
  const INVERSEROWS A(job, kPedigreeEntry);
  const std::vector<std::map<std::int32_t, double>> H =
      HINVA22(A, job.work.RPTR(field(t.entry(gEntry), kInvValues)), map, omega, tau);

  // Register: row starts (n), columns and values after the used counts.
  const std::int64_t n = A.order();
  std::int64_t elements = 0;
  for (const auto& r : H) elements += static_cast<std::int64_t>(r.size());
  jobcontrol::Workspace& w = job.work;
  const std::int64_t I = w.IWUSED, R = w.RWUSED;
  if (I + n + elements + 1 > w.WORKSIZE || R + elements + 2 > w.WORKSIZE) {
    QUEUEMESSAGE(job, "GRM matrix is large.  Increase workspace.", kAbort);
    return;
  }
  std::int64_t e = 0;
  std::vector<std::int64_t> start{0};
  for (std::int64_t r = 1; r <= n; ++r) {
    w.I(I + r) = static_cast<std::int32_t>(e + 1);
    for (const auto& [c, v] : H[r]) {
      w.I(I + n + 1 + e) = c;
      w.R(R + 2 + e) = v;
      ++e;
    }
    start.push_back(e);
  }
  const std::int32_t h = RELMATNEWENTRY(job);
  if (h == 0) return;
  RELMATENTRY& ent = job.relmat.entry(h);
  field(ent, kOrder) = n;
  field(ent, kInvKind) = kSparseRows;
  field(ent, kInvKey) = I + 1;
  field(ent, kInvColumns) = I + n + 1;
  field(ent, kLogDet) = R + 1;
  field(ent, kInvValues) = R + 2;
  field(ent, kElements) = e;
  field(ent, kNoVariance) = field(job.relmat.entry(kPedigreeEntry), kNoVariance);
  job.relmat.RELMATNAME[h - 1] = std::string("Hinv_" + idFile).substr(0, kRelmatNameWidth);
  w.IWUSED = I + n + e + 1;
  w.RWUSED = R + e + 2;
  std::int64_t nsing = 0;
  w.R(R + 1) = -GIVLOGDET(job, n, w.RPTR(R + 2), start.data(), w.IPTR(I + n + 1), w.WORKSIZE - (R + e + 12), nsing);
  CHANNEL(job, kKsr) << "\n GRM file " << h - 1 << ": " << job.relmat.RELMATNAME[h - 1] << " formed from "
                     << job.relmat.RELMATNAME[0] << " and " << job.relmat.RELMATNAME[gEntry - 1] << '\n'
                     << std::string(11, ' ') << "as Hinv = Ainv + ( 0    0  //  0   " << jobcontrol::fmtF(tau, 6, 3)
                     << " Ginv - " << jobcontrol::fmtF(omega, 6, 3) << " Ai_22 )\n";
}

}  // namespace korvane::relmat
