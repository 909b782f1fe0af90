// The inverse numerator relationship matrix of a pedigree in birth order, formed in one pass:
// each individual c with parents s, t adds 1/d(c) times (e_c - ws e_s - wt e_t)(...)' to
// the lower triangle, where d(c) is its Mendelian sampling variance. Inbreeding coefficients
// come from a walk over the individual's own ancestors (Meuwissen-Luo), made once per
// full-sib family; ln|A| is the sum of ln d(c). Rows are linked cells in the workspace,
// each sorted once into ascending column order with the diagonal last when they are copied
// into flat sparse rows.
#include <algorithm>
#include <cmath>
#include <ostream>
#include <utility>
#include <vector>

#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "relmat/pedigree.h"

namespace korvane::relmat {

using jobcontrol::CHANNEL;
using jobcontrol::QUEUEMESSAGE;

namespace {

constexpr double kMinMendelian = 5e-6;  // smallest Mendelian sampling variance used
constexpr double kMaxInbreeding = 0.99999;
constexpr std::int64_t kCellsPerIndividual = 3;
constexpr std::int32_t kMaxSuppliedGenerations = 10;

// Adds v at (row, col), col <= row: the diagonal through its cell, an off-diagonal as a new
// cell linked after the row's head. While the rows are formed their cells are therefore not
// in column order and a column may repeat; FLATTENCHAINS sorts each row once and sums the
// repeats, so that a parent with d mates costs d log d rather than d^2 walks.
void addCell(AINVSTORE& S, std::int32_t row, std::int32_t col, double v) {
  if (col == row) {
    S.value(row) += v;
    return;
  }
  const std::int64_t cell = ++S.used;
  S.column(cell) = col;
  S.value(cell) = v;
  S.next(cell) = S.next(row);
  S.next(row) = static_cast<std::int32_t>(cell);
}

// The rules of one individual: weights of its parents, Mendelian variance, inbreeding.
struct Rule {
  double ws = 0.5, wt = 0.5;
  double d = 1.0, F = 0.0;
  bool walk = false;  // F comes from the ancestor walk
  bool stop = false;  // forming stops at this individual
};

// Working state of one pass.
struct Former {
  Job& job;
  AINVSTORE& S;
  std::int32_t n;
  const AINVPARAMS& p;
  const std::vector<PEDREC>& ped;
  const AINVARRAYS& a;
  double wtDefault;  // second-parent weight: 0.5, or max(0.25, BeeP) for grandsire pedigrees

  std::int32_t sire(std::int32_t j) const { return ped[j - 1].word(kSire); }
  std::int32_t dam(std::int32_t j) const { return ped[j - 1].word(kDam); }
  std::int32_t sex(std::int32_t j) const { return a.sex[j]; }
  double oneHalfPlusP() const { return static_cast<double>((1.0f + p.Pself) / 2.0f); }
};

// Supplied inbreeding of a base individual: the value itself up to 1, else as generations of
// selfing (at most 10).
double suppliedBaseF(double v) {
  if (v <= 0.0) return 0.0;
  if (v <= 1.0) return v;
  const double k = std::min(std::floor(v), static_cast<double>(kMaxSuppliedGenerations));
  return 1.0 - std::pow(0.5, k);
}

Rule inbredLineRule(const Former& f, std::int32_t s, std::int32_t t) {
  Rule r;
  r.wt = f.wtDefault;
  r.F = f.p.DIB;
  if (s == 0 && t == 0)
    r.d = 2.0;
  else if (s == t)
    r.stop = true;
  else if (s == 0 || t == 0)
    r.d = 1.5;
  else
    r.d = 1.0 - PEDRELCOEF(f.ped, s, t);
  return r;
}

Rule xLinkedRule(Former& f, std::int32_t c, std::int32_t s, std::int32_t t, double Ft) {
  Rule r;
  const std::int32_t sc = f.sex(c);
  if (sc != 1 && sc != 2) {
    QUEUEMESSAGE(f.job, "Invalid Sex Code in pedigree field 4", jobcontrol::kAbort);
    r.stop = true;
    return r;
  }
  if ((s > 0 && f.sex(s) != 1) || (t > 0 && f.sex(t) != 2)) {
    r.stop = true;
    return r;
  }
  r.ws = sc == 1 ? 0.0 : 1.0;
  r.wt = 0.5;
  if (t == 0)
    r.d = s > 0 ? 0.5 : (sc == 1 ? 0.5 : 1.0);
  else
    r.d = (s == 0 && sc == 2) ? (3.0 - Ft) / 4.0 : (1.0 - Ft) / 4.0;
  r.walk = s > 0 && t > 0;
  return r;
}

Rule chooseRule(Former& f, std::int32_t c, std::int32_t s, std::int32_t t) {
  const double* F = f.a.F;
  const double Fs = F[s], Ft = F[t];
  const double P = f.p.Pself, B = f.p.BeeP;
  if (f.p.IBL == 1) return inbredLineRule(f, s, t);
  if (f.p.Xlink >= 1) return xLinkedRule(f, c, s, t, Ft);
  Rule r;
  r.wt = f.wtDefault;
  const bool both = s > 0 && t > 0;
  if (s == 0 && t == 0) {
    r.F = f.p.FINPUT >= 1 ? suppliedBaseF(f.a.v[c]) : 0.0;
    r.d = 1.0 + r.F;
  } else if (s > 0 && t == 0 && P > 0.0) {
    r.ws = f.oneHalfPlusP();
    r.d = 1.0 - static_cast<double>((1.0f + f.p.Pself * f.p.Pself) / 4.0f) * (1.0 + Fs);
    r.F = P * (1.0 + Fs) / 2.0;
  } else if (f.p.FINPUT >= 1) {
    r.ws = 0.5;
    r.d = 0.5 - (Fs + Ft) / 4.0;
    if (both) {
      r.walk = true;
    } else {
      const double v = f.a.v[c];
      r.F = v < 1.0 ? v : 1.0 - std::pow(0.5, std::floor(v));
      r.d += r.F;
    }
  } else {
    if (f.p.MGS == 0)
      r.d = 0.5 - (Fs + Ft) / 4.0;
    else if (B <= 0.0)
      r.d = (11.0 - Ft - 4.0 * Fs) / 16.0;
    else
      r.d = 1.0 - (1.0 + Fs) / 4.0 - B * B * (1.0 + Ft);
    r.walk = both;
    if (!both) r.F = f.p.DIB;
  }
  return r;
}

// Inserts j into the ancestor list (decreasing identifier order) after `from` and adds x to
// its path coefficient.
void AINVLISTADD(Former& f, std::int32_t from, std::int32_t j, double x) {
  std::int32_t* links = f.a.links;
  f.a.L[j] += x;
  std::int32_t k = from;
  while (links[k] > j) k = links[k];
  if (links[k] == j) return;
  links[j] = links[k];
  links[k] = j;
}

// Inbreeding of c from the walk over its ancestors: sum of L(j)^2 d(j) less the start.
double ancestorWalk(Former& f, std::int32_t c, const Rule& rc) {
  const double B = f.p.BeeP;
  double sum = B > 0.0 ? -0.5 - B : (f.p.Xlink >= 1 && f.sex(c) == 1 ? -0.5 : -1.0);
  double* L = f.a.L;
  std::int32_t* links = f.a.links;
  L[c] = 1.0;
  links[c] = 0;
  for (std::int32_t j = c; j != 0;) {
    const double Lj = L[j];
    const std::int32_t sj = f.sire(j), tj = f.dam(j);
    double ws = rc.ws, wt = rc.wt;
    if (f.p.Xlink >= 1) {
      ws = f.sex(j) == 1 ? 0.0 : 1.0;
      wt = 0.5;
    } else if (tj == 0) {
      ws = f.oneHalfPlusP();
    }
    if (sj > 0 && sj == tj && f.p.MGS == 0) {
      AINVLISTADD(f, j, sj, Lj);
    } else {
      const bool sireFirst = sj >= tj;
      if (sireFirst && sj > 0) AINVLISTADD(f, j, sj, Lj * ws);
      if (tj > 0) AINVLISTADD(f, j, tj, Lj * wt);
      if (!sireFirst && sj > 0) AINVLISTADD(f, j, sj, Lj * ws);
    }
    sum += Lj * Lj * f.a.d[j];
    L[j] = 0.0;
    const std::int32_t next = links[j];
    links[j] = 0;
    j = next;
  }
  return sum;
}

// Supplied inbreeding of an individual with both parents known: the walk's value raised to
// the supplied one, or advanced by the supplied number of selfing generations.
void applySuppliedF(const Former& f, std::int32_t c, Rule& r) {
  const double v = f.a.v[c];
  const double k = std::floor(v);
  double Fs = r.F;
  if (k < 1.0) {
    Fs = std::max(Fs, v);
  } else {
    for (double g = 0; g < k; g += 1.0) Fs = (Fs + 1.0) / 2.0;
  }
  r.d = r.d - r.F + static_cast<double>(1.0f - 2.0f * f.p.BeeP) * Fs;
  r.F = Fs;
}

void failureListing(Former& f, std::int32_t c, std::int32_t firstParentRead) {
  std::ostream& out = CHANNEL(f.job, kKsr);
  auto line = [&](std::int32_t k, bool current) {
    out << "IANIM, LPED, PED(1:4,IANIM),IS" << jobcontrol::fmtI(k, 8) << jobcontrol::fmtI(f.n, 8);
    for (int w = 1; w <= 4; ++w) out << jobcontrol::fmtI(f.ped[k - 1].word(w), 8);
    if (current)
      out << jobcontrol::fmtI(firstParentRead, 8) << jobcontrol::fmtI(f.S.used, 12)
          << jobcontrol::fmtI(f.S.capacity, 12);
    out << '\n';
  };
  if (c > 1) line(c - 1, false);
  line(c, true);
  if (c < f.n) line(c + 1, false);
}

// The smallest off-diagonal column of row g (0 when none) and its summed value.
std::pair<std::int32_t, double> firstOffDiagonal(AINVSTORE& S, std::int32_t g) {
  std::int32_t col = 0;
  double value = 0.0;
  for (std::int64_t c = g; c > 0; c = S.next(c)) {
    const std::int32_t k = S.column(c);
    if (k == g) continue;
    if (col == 0 || k < col) col = k, value = 0.0;
    if (k == col) value += S.value(c);
  }
  return {col, value};
}

// Empty genetic groups (no progeny): dropped, or turned into a sum-to-zero constraint on the
// groups since the last constraint. Returns the groups left.
std::int32_t checkGroups(Former& f, std::int32_t ngroups) {
  AINVSTORE& S = f.S;
  std::int32_t left = ngroups, last = 0;
  for (std::int32_t g = 1; g <= ngroups; ++g) {
    if (const auto [col, value] = firstOffDiagonal(S, g); col != 0) {
      QUEUEMESSAGE(f.job, "Possible error in genetic group pedigree.", jobcontrol::kWarning);
      CHANNEL(f.job, kKsr) << jobcontrol::fmtI(std::lround(4.0 * value), 7) << " direct progeny of groups " << col
                           << " and " << g << '\n';
      continue;
    }
    if (S.value(g) != 0.0) continue;
    if (f.p.GROUPDIAG < 0.0) {
      --left;
    } else if (g > last + 2 && S.used + (g - last - 1) <= S.capacity) {
      // Row g: value 1 on each group since the last constraint, its own diagonal 0.
      for (std::int32_t k = last + 1; k < g; ++k) addCell(S, g, k, 1.0);
      QUEUEMESSAGE(f.job,
                   " Empty Genetic Group " + jobcontrol::padText(std::to_string(g), 8) + " generated a Constraint",
                   jobcontrol::kWarning);
      left -= 2;
      last = g;
    } else {
      QUEUEMESSAGE(f.job, " Empty Genetic Group " + jobcontrol::padText(std::to_string(g), 8), jobcontrol::kWarning);
      --left;
    }
  }
  return left;
}

}  // namespace

void AINVADD(AINVSTORE& S, std::int32_t c, std::int32_t s, std::int32_t t, double ws, double wt, double a) {
  S.column(c) = c;
  S.next(c) = 0;
  S.value(c) = a;
  if (s > 0 && t > 0 && s != t) {
    addCell(S, s, s, a * ws * ws);
    addCell(S, t, t, a * wt * wt);
    addCell(S, std::max(s, t), std::min(s, t), a * ws * wt);
    addCell(S, c, s, -a * ws);
    addCell(S, c, t, -a * wt);
  } else if (s > 0 && s == t) {
    addCell(S, s, s, a * (ws + wt) * (ws + wt));
    addCell(S, c, s, -a * (ws + wt));
  } else if (s > 0) {
    addCell(S, s, s, a * ws * ws);
    addCell(S, c, s, -a * ws);
  } else if (t > 0) {
    addCell(S, t, t, a * wt * wt);
    addCell(S, c, t, -a * wt);
  }
}

double PEDRELCOEF(const std::vector<PEDREC>& ped, std::int32_t a, std::int32_t b) {
  if (a == 0 || b == 0) return 0.0;
  struct Entry {
    double coefficient;
    std::int32_t lower, higher;
  };
  std::vector<Entry> stack{{1.0, std::min(a, b), std::max(a, b)}};
  double r = 0.0;
  while (!stack.empty()) {
    Entry e = stack.back();
    stack.pop_back();
    if (e.lower == e.higher) {
      r += e.coefficient;
      continue;
    }
    e.coefficient *= 0.5;
    const std::int32_t s = ped[e.higher - 1].word(kSire), t = ped[e.higher - 1].word(kDam);
    if (s == 0 && t == 0) continue;
    const std::int32_t first = std::max(s, t), other = std::min(s, t);
    stack.push_back({e.coefficient, std::min(e.lower, first), std::max(e.lower, first)});
    if (other > 0) stack.push_back({e.coefficient, std::min(e.lower, other), std::max(e.lower, other)});
  }
  return r;
}

AINVRESULT R7WAIG(Job& job, AINVSTORE& S, std::int32_t n, const AINVPARAMS& params, std::int32_t ngroups,
                  const std::vector<PEDREC>& ped, const AINVARRAYS& a) {
  AINVRESULT result;
  Former f{job, S, n, params, ped, a, params.MGS == 1 ? std::max(0.25, static_cast<double>(params.BeeP)) : 0.5};
  std::fill(a.F + 1, a.F + n + 1, 0.0);
  std::fill(a.onePlusF + 1, a.onePlusF + n + 1, 0.0);
  std::fill(a.L, a.L + n + 1, 0.0);
  std::fill(a.links, a.links + n + 1, 0);
  a.F[0] = -1.0;
  double logdet = 0.0;
  const bool groupDiagonal = params.GROUPDIAG > 0.0;
  for (std::int32_t g = 1; g <= ngroups; ++g) {
    a.F[g] = -1.0;
    a.d[g] = 0.0;
    S.column(g) = g;
    S.next(g) = 0;
    S.value(g) = groupDiagonal ? params.GROUPDIAG : 0.0;
  }
  if (groupDiagonal) logdet = -ngroups * std::log(params.GROUPDIAG);
  S.used = n;
  for (std::int32_t c = ngroups + 1; c <= n; ++c) {
    const std::int32_t s = f.sire(c), t = f.dam(c);
    if (S.used + kCellsPerIndividual > S.capacity || (ngroups > 0 && s == 0)) {
      result.status = c;
      failureListing(f, c, s);
      return result;
    }
    S.column(c) = c;
    S.next(c) = 0;
    S.value(c) = 0.0;
    Rule r = chooseRule(f, c, s, t);
    if (r.stop) {
      result.status = c;
      failureListing(f, c, s);
      return result;
    }
    a.d[c] = r.d;  // the walk reads d(c) for the individual itself
    if (r.walk) {
      const bool fullSib = params.Xlink == 0 && params.FINPUT == 0 && c > 1 && f.sire(c - 1) == s && f.dam(c - 1) == t;
      r.F = fullSib ? a.F[c - 1] : ancestorWalk(f, c, r);
      if (params.FINPUT >= 1) applySuppliedF(f, c, r);
    }
    r.d = std::max(r.d, kMinMendelian);
    r.F = std::min(r.F, kMaxInbreeding);
    a.d[c] = r.d;
    a.F[c] = r.F;
    a.onePlusF[c] = 1.0 + r.F;
    logdet += std::log(r.d);
    AINVADD(S, c, s, t, r.ws, r.wt, 1.0 / r.d);
  }
  result.ngroups = params.GROUPDIAG <= 0.0 ? checkGroups(f, ngroups) : ngroups;
  result.logdet = logdet;
  return result;
}

std::int64_t FLATTENCHAINS(AINVSTORE& S, std::int32_t n, std::int32_t* rowStart, std::int32_t* columns,
                           double* values) {
  std::vector<std::pair<std::int32_t, double>> row;
  std::int64_t e = 0;
  for (std::int32_t j = 1; j <= n; ++j) {
    row.clear();
    for (std::int64_t c = j; c > 0; c = S.next(c)) row.emplace_back(S.column(c), S.value(c));
    std::stable_sort(row.begin(), row.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    rowStart[j - 1] = static_cast<std::int32_t>(e + 1);
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (k > 0 && row[k].first == row[k - 1].first) {
        values[e - 1] += row[k].second;
        continue;
      }
      columns[e] = row[k].first;
      values[e] = row[k].second;
      ++e;
    }
  }
  rowStart[n] = static_cast<std::int32_t>(e + 1);
  return e;
}

}  // namespace korvane::relmat
