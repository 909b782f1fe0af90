// The G-inverse blocks of the random terms: for every term with a variance structure, G^-1 is
// added into the equations of its levels, log|G| into LOGLSUM and the term's size into NEDF;
// equations whose variance is zero are marked inactive.
#include <algorithm>
#include <cmath>
#include <vector>
#include <ostream>

#include "jobcontrol/format.h"
#include "jobcontrol/runcontext.h"
#include "solver/solver.h"
#include "varstruct/varstruct.h"

namespace korvane::solver {

using model::kClassCorrelation;
using model::kClassDiagonal;
using model::kClassFactorAnalytic;
using model::kClassIdentity;
using model::StrucWord;
using model::TermWord;

namespace {

struct GInverse {
  const RunContext run;  // held by value: a context made from the job at the call is a temporary
  const MODELINPUT& in;
  EQUATIONS& eq;
  PASSSTATE& pass;
  const std::vector<RELMATENTRY>& relmat;
  bool stop = false;

  const model::STRUCREC& struc(std::int32_t s) { return in.model.STRUC[s - 1]; }
};

// Adds v at (i, j), i >= j, of the coefficient matrix: in DENSETRI or in the row of i, whose
// cursor moves forward (a run of additions into one row gives ascending columns).
void addAt(GInverse& g, std::int32_t i, std::int32_t j, double v, std::int64_t& cursor) {
  EQUATIONS& eq = g.eq;
  if (i <= eq.NDENSE) {
    eq.D(i, j) += v;
    return;
  }
  SSPINSERT(eq, cursor, j, v);
}

void addAt(GInverse& g, std::int32_t i, std::int32_t j, double v) {
  std::int64_t cursor = i > g.eq.NDENSE ? g.eq.HEAD(i) : 0;
  addAt(g, i, j, v, cursor);
}

void markInactive(GInverse& g, std::int32_t first, std::int32_t count) {
  for (std::int32_t e = first; e < first + count; ++e)
    if (e > g.eq.NDENSE && e <= g.eq.NEXTEQN) g.eq.pool.COL(g.eq.HEAD(e)) = -1;
}

void flipInactive(GInverse& g, std::int32_t first, std::int32_t count) {
  for (std::int32_t e = first; e < first + count; ++e)
    if (e > g.eq.NDENSE && e <= g.eq.NEXTEQN) {
      std::int32_t& c = g.eq.pool.COL(g.eq.HEAD(e));
      c = -c;
    }
}

// Rows of random terms in the sparse part end with their diagonal, which the additions rely on.
void appendDiagonals(GInverse& g, std::int32_t first, std::int32_t count) {
  EQUATIONS& eq = g.eq;
  for (std::int32_t e = std::max(first, eq.NDENSE + 1); e < first + count && e <= eq.NEXTEQN; ++e) {
    const std::int64_t head = eq.HEAD(e);
    if (eq.pool.NEXT(head) == 0) SPARSEAPPEND(eq, head, e);
  }
}

void scaledIdentity(GInverse& g, std::int32_t m, std::int32_t size, double gamma) {
  g.pass.LOGLSUM += size * std::log(std::abs(gamma));
  for (std::int32_t e = m + 1; e <= m + size; ++e) addAt(g, e, e, 1.0 / gamma);
}

// One variance parameter times the identity. A small variance at its boundary is taken as
// zero and reported in pass.ZEROED, for the fit to set it to zero and fix it.
void singleParameter(GInverse& g, std::int32_t m, std::int32_t size, std::int32_t L) {
  g.pass.NEDF += size;
  const double gamma = g.in.params.value(L);
  std::vector<std::int32_t>& zeroed = g.pass.ZEROED;
  bool atZero = gamma == 0.0 || std::find(zeroed.begin(), zeroed.end(), L) != zeroed.end();
  if (!atZero && g.in.params.constraint(L) > model::kConstrained && gamma > 0 &&
      gamma < static_cast<double>(0.001f)) {
    zeroed.push_back(L);
    atZero = true;
    g.pass.REORDERFLAG = -1;
    g.run.queue("A small variance component has been fixed at zero.", jobcontrol::kNote);
  }
  if (atZero) return markInactive(g, m + 1, size);
  scaledIdentity(g, m, size, gamma);
}

// f * A^-1 of relationship entry e for the equations m+1..m+size.
void relationshipMatrix(GInverse& g, std::int32_t m, std::int32_t size, std::int32_t e, double f,
                        double gamma) {
  const RELMATENTRY& ent = g.relmat.at(e - 1);
  const std::int64_t O = ent[0], code = ent[1], ng = ent[11];
  if (O > size) {
    g.run.queue("GRM matrix larger than expected!", jobcontrol::kAbort);
    if (g.run.tracing()) g.run.out(kKsl) << "E63_99 GRM " << e << ' ' << O << ' ' << size << '\n';
    g.stop = true;
    return;
  }
  if (O < size) g.run.queue("GRM matrix smaller than model term!", jobcontrol::kError);
  const jobcontrol::Workspace& w = g.in.relmat.work;
  if (ent[4] >= 1) g.pass.LOGLSUM += w.R(ent[4]);
  g.pass.LOGLSUM += (O - ng) * std::log(std::abs(gamma));
  // Genetic-group equations carry no variance: like fixed effects they take degrees of freedom.
  g.pass.NEDF -= static_cast<std::int32_t>(ng);
  for (std::int64_t r = 1; r <= O; ++r) {
    const std::int32_t er = static_cast<std::int32_t>(m + r);
    std::int64_t cursor = er > g.eq.NDENSE ? g.eq.HEAD(er) : 0;
    double diag = 0.0;
    if (code == 7) {
      // Row r: entries from rowptr(r) of the column list up to its diagonal (not every entry
      // keeps rowptr(O + 1)).
      for (std::int64_t k = w.I(ent[2] + r - 1);; ++k) {
        const std::int64_t c = w.I(ent[3] + k - 1);
        const double v = w.R(ent[5] + k - 1);
        if (c == r) diag = v;
        addAt(g, er, static_cast<std::int32_t>(m + c), f * v, cursor);
        if (c >= r) break;
      }
    } else if (code == 8) {
      diag = w.R(ent[5] + r - 1);
      addAt(g, er, er, f * diag, cursor);
    } else {
      const std::int64_t base = ent[5] + r * (r - 1) / 2;
      for (std::int64_t c = 1; c <= r; ++c) {
        const double v = w.R(base + c - 1);
        if (c == r) diag = v;
        if (v != 0.0 || er <= g.eq.NDENSE)
          addAt(g, er, static_cast<std::int32_t>(m + c), f * v, cursor);
      }
    }
    if (diag == 0.0) {
      const bool data = er <= g.eq.NDENSE ? g.eq.D(er, er) != 0.0
                                          : g.eq.pool.A(g.eq.HEAD(er)) != 0.0;
      if (data)
        g.run.queue("Null row of GRM matrix not associated with Null row in design.",
                     jobcontrol::kError);
    }
  }
}

// G^-1 of the K consecutive structure records s.. (none a relationship matrix), read row by
// row as the direct product of their inverses; a level whose inverse diagonal is 0 (a variance
// fixed at zero) marks its equation inactive.
void productOfStructures(GInverse& g, std::int32_t m, std::int32_t size, std::int32_t s,
                         std::int32_t K) {
  std::int64_t product = 1;
  for (std::int32_t c = s; c < s + K; ++c) product *= g.struc(c).word(StrucWord::kDimension);
  for (std::int32_t c = s; c < s + K; ++c)
    g.pass.LOGLSUM += (product / g.struc(c).word(StrucWord::kDimension)) * g.pass.STRUCLOGDET[c - 1];
  const std::int32_t n = static_cast<std::int32_t>(std::min<std::int64_t>(product, size));
  std::vector<double> values(product), wvalues(product);
  std::vector<std::int32_t> columns(product), wcolumns(product);
  const model::STRUCREC* recs = g.in.model.STRUC.data() + (s - 1);
  for (std::int32_t row = 1; row <= n; ++row) {
    std::int32_t count = 0;
    varstruct::KRONROW(g.run, row, g.pass.STRUCVALUES, recs, K, values.data(), columns.data(),
                       count, wvalues.data(), wcolumns.data());
    const std::int32_t e = m + row;
    std::int64_t cursor = e > g.eq.NDENSE ? g.eq.HEAD(e) : 0;
    double diag = 0.0;
    for (std::int32_t k = 0; k < count && columns[k] <= row; ++k) {
      if (columns[k] == row) diag = values[k];
      addAt(g, e, m + columns[k], values[k], cursor);
    }
    if (diag == 0.0) markInactive(g, e, 1);
  }
}

// Full rows (all columns, ascending) of one component's inverse: a relationship matrix from
// its stored lower rows, any other component through the structure-row reader.
struct FullRows {
  std::vector<std::int64_t> start{0};
  std::vector<std::int32_t> col;
  std::vector<double> val;
  std::int32_t n() const { return static_cast<std::int32_t>(start.size()) - 1; }
};

FullRows relationshipRows(GInverse& g, const RELMATENTRY& ent) {
  const jobcontrol::Workspace& w = g.in.relmat.work;
  const std::int64_t O = ent[0], code = ent[1];
  std::vector<std::vector<std::pair<std::int32_t, double>>> rows(O + 1);
  auto put = [&](std::int64_t r, std::int64_t c, double v) {
    if (v == 0.0 && c != r) return;
    rows[r].push_back({static_cast<std::int32_t>(c), v});
    if (c != r) rows[c].push_back({static_cast<std::int32_t>(r), v});
  };
  for (std::int64_t r = 1; r <= O; ++r) {
    if (code == 7) {
      for (std::int64_t k = w.I(ent[2] + r - 1);; ++k) {
        put(r, w.I(ent[3] + k - 1), w.R(ent[5] + k - 1));
        if (w.I(ent[3] + k - 1) >= r) break;
      }
    } else if (code == 8) {
      put(r, r, w.R(ent[5] + r - 1));
    } else {
      for (std::int64_t c = 1; c <= r; ++c) put(r, c, w.R(ent[5] + r * (r - 1) / 2 + c - 1));
    }
  }
  FullRows f;
  for (std::int64_t r = 1; r <= O; ++r) {
    std::sort(rows[r].begin(), rows[r].end());
    for (auto& [c, v] : rows[r]) {
      f.col.push_back(c);
      f.val.push_back(v);
    }
    f.start.push_back(static_cast<std::int64_t>(f.col.size()));
  }
  return f;
}

FullRows structureRows(GInverse& g, std::int32_t s) {
  const model::STRUCREC& rec = g.struc(s);
  const std::int32_t d = rec.word(StrucWord::kDimension);
  std::vector<double> values(d);
  std::vector<std::int32_t> columns(d);
  FullRows f;
  for (std::int32_t r = 1; r <= d; ++r) {
    std::int32_t count = 0;
    varstruct::E61GetARow(g.run, g.pass.STRUCVALUES, r, d, values.data(), columns.data(), count,
                          rec.B, 0);
    f.col.insert(f.col.end(), columns.begin(), columns.begin() + count);
    f.val.insert(f.val.end(), values.begin(), values.begin() + count);
    f.start.push_back(static_cast<std::int64_t>(f.col.size()));
  }
  return f;
}

double diagonalOf(const FullRows& f, std::int32_t r) {
  for (std::int64_t k = f.start[r - 1]; k < f.start[r]; ++k)
    if (f.col[k] == r) return f.val[k];
  return 0.0;
}

// F^-1 (x) L^-1 of two components, at least one a relationship matrix. A zero diagonal of a
// diagonal component, or of a factor-analytic one (a level without a specific variance, whose
// effects are carried by the factors), marks its level's equations inactive and takes log|A|
// off once.
void productWithRelationship(GInverse& g, std::int32_t m, std::int32_t s) {
  const model::STRUCREC& F = g.struc(s);
  const model::STRUCREC& Lr = g.struc(s + 1);
  if (F.word(StrucWord::kNParameters) > 0 && Lr.word(StrucWord::kNParameters) > 0)
    g.run.queue("Not expecting a variance parameter with this GRM term", jobcontrol::kError);
  const bool outerRel = F.word(StrucWord::kClass) < 0;
  const RELMATENTRY& ent =
      g.relmat.at(-(outerRel ? F.word(StrucWord::kClass) : Lr.word(StrucWord::kClass)) - 1);
  const double logA = ent[4] >= 1 ? g.in.relmat.work.R(ent[4]) : 0.0;
  const std::int64_t ng = ent[11];
  const FullRows outer = outerRel ? relationshipRows(g, ent) : structureRows(g, s);
  const FullRows inner = outerRel ? structureRows(g, s + 1) : relationshipRows(g, ent);
  const std::int32_t dF = outer.n(), dL = inner.n();
  const model::STRUCREC& other = outerRel ? Lr : F;
  g.pass.NEDF -= static_cast<std::int32_t>(ng * (outerRel ? dL : dF));  // the group equations
  const double sld = g.pass.STRUCLOGDET[(outerRel ? s + 1 : s) - 1];
  if (outerRel && other.word(StrucWord::kClass) == kClassIdentity) {
    const double gamma = other.word(StrucWord::kFirstParameter) >= 1
                             ? g.in.params.value(other.word(StrucWord::kFirstParameter))
                             : 1.0;
    g.pass.LOGLSUM += dL * logA + dL * (dF - ng) * std::log(std::abs(gamma));
  } else if (outerRel) {
    // Genetic-group levels carry no variance: the other component counts once per animal.
    g.pass.LOGLSUM += (dF - ng) * sld + dL * logA;
  } else if (other.word(StrucWord::kClass) == kClassDiagonal) {
    g.pass.LOGLSUM += dF * logA + (dL - ng) * sld;
  } else {
    g.pass.LOGLSUM += dF * logA + (dL - ng) * sld;
  }
  const bool otherDiagonal = other.word(StrucWord::kClass) == kClassDiagonal ||
                             other.word(StrucWord::kClass) == kClassFactorAnalytic;
  for (std::int32_t i = 1; i <= dF; ++i) {
    for (std::int32_t l = 1; l <= dL; ++l) {
      const std::int32_t e = m + (i - 1) * dL + l;
      const bool zeroLevel = otherDiagonal && (outerRel ? diagonalOf(inner, l) : diagonalOf(outer, i)) == 0.0;
      if (zeroLevel) {
        markInactive(g, e, 1);
        continue;
      }
      std::int64_t cursor = e > g.eq.NDENSE ? g.eq.HEAD(e) : 0;
      for (std::int64_t a = outer.start[i - 1]; a < outer.start[i] && outer.col[a] <= i; ++a)
        for (std::int64_t b = inner.start[l - 1]; b < inner.start[l]; ++b) {
          const std::int32_t c = m + (outer.col[a] - 1) * dL + inner.col[b];
          if (c > e) break;
          addAt(g, e, c, outer.val[a] * inner.val[b], cursor);
        }
    }
  }
  if (otherDiagonal) {
    const FullRows& diag = outerRel ? inner : outer;
    for (std::int32_t r = 1; r <= diag.n(); ++r)
      if (diagonalOf(diag, r) == 0.0) g.pass.LOGLSUM -= logA;
  }
}

void oneComponent(GInverse& g, std::int32_t m, std::int32_t size, std::int32_t s) {
  const model::STRUCREC& F = g.struc(s);
  const double gamma = F.word(StrucWord::kFirstParameter) >= 1
                           ? g.in.params.value(F.word(StrucWord::kFirstParameter))
                           : 1.0;
  const std::int32_t cls = F.word(StrucWord::kClass);
  if (cls == kClassIdentity) return scaledIdentity(g, m, size, gamma);
  if (cls < 0) return relationshipMatrix(g, m, size, -cls, 1.0 / gamma, gamma);
  if (cls == kClassCorrelation && F.word(StrucWord::kNParameters) == 2) {
    const double* v = g.pass.STRUCVALUES + F.B.W3 - 1;
    for (std::int32_t i = 1; i <= size; ++i) {
      std::int64_t cursor = m + i > g.eq.NDENSE ? g.eq.HEAD(m + i) : 0;
      for (std::int32_t j = 1; j < i; ++j) addAt(g, m + i, m + j, v[0] * v[2], cursor);
      addAt(g, m + i, m + i, v[1] * v[2], cursor);
    }
    g.pass.LOGLSUM += g.pass.STRUCLOGDET[s - 1];
    return;
  }
  productOfStructures(g, m, size, s, 1);
}

// How a term's log-determinant was formed, named in its trace line.
enum TermLogCase : std::int32_t { kLogSingleParameter = 1, kLogOneStructure, kLogProduct, kLogWithRelationship };

// The term's line after its log-determinant: term, case, the new sum and the term's piece.
void traceTermLogDet(const RunContext& run, std::int32_t term, std::int32_t logCase, double sum, double before) {
  run.out(run.listUnit()) << "E63_MT_LogL " << jobcontrol::fmtI(term, 5) << jobcontrol::fmtI(logCase, 3)
                             << jobcontrol::fmtG(sum, 15, 7) << jobcontrol::fmtG(sum - before, 15, 7) << '\n';
}

}  // namespace

void ADDGINVERSE(const RunContext& run, const MODELINPUT& in, EQUATIONS& eq, PASSSTATE& pass) {
  GInverse g{run, in, eq, pass, in.relmat.RELMATTAB};
  const std::int32_t ngamma = in.params.count();
  std::int32_t m = 1, termNo = 0;
  for (const model::TERMREC& term : in.model.MODELTERMS) {
    ++termNo;
    const double logLBefore = pass.LOGLSUM;
    std::int32_t logCase = 0;  // how the term's log-determinant was formed, for the trace
    const std::int32_t size = term.word(TermWord::kSize), L = term.word(TermWord::kLink);
    if (L <= -3) continue;
    if (L == -2) {
      pass.NEDF += size;
      continue;
    }
    if (L == -1) {
      flipInactive(g, m + 1, size);
      m += size;
      continue;
    }
    if (m >= eq.NDENSE) appendDiagonals(g, m + 1, size);
    if (L >= 1 && L <= ngamma) {
      singleParameter(g, m, size, L);
      logCase = kLogSingleParameter;
    } else if (L > ngamma) {
      pass.NEDF += size;
      const std::int32_t K = L / 10000, s = L % 10000;
      bool relationship = false, factorAnalytic = false;
      for (std::int32_t c = s; c < s + K; ++c) {
        relationship |= g.struc(c).word(StrucWord::kClass) < 0;
        factorAnalytic |= g.struc(c).word(StrucWord::kClass) == kClassFactorAnalytic;
      }
      varstruct::FATERMLAYOUT fa;
      if (factorAnalytic && pass.ZEROPSICOUNT > 0 && varstruct::FAZEROLEVELS(in.model.STRUC, in.params, L, m, fa)) {
        ADDFAPATTERN(run, in.params, eq, fa);
        if (run.failed() || eq.OVERFLOW) break;
      } else if (factorAnalytic && pass.ZEROPSICOUNT > 0 && K >= 3) {
        run.queue("Zero specific variances are not available in three-way terms.",
                     jobcontrol::kAbort);
        break;
      }
      if (K >= 3) {
        run.queue("Three-way variance structures have not been validated!",
                     jobcontrol::kWarning);
        if (g.struc(s + 1).word(StrucWord::kClass) != kClassIdentity)
          run.queue("Three-way variance structure must have an id() term in te middle.",
                       jobcontrol::kAbort);
      }
      logCase = K == 1 ? kLogOneStructure : relationship ? kLogWithRelationship : kLogProduct;
      if (K == 1) {
        oneComponent(g, m, size, s);
      } else if (!relationship) {
        productOfStructures(g, m, size, s, K);
      } else if (K == 2 &&
                 !(g.struc(s).word(StrucWord::kClass) < 0 && g.struc(s + 1).word(StrucWord::kClass) < 0)) {
        productWithRelationship(g, m, s);
      } else {
        run.queue(" A x B x C variance structures not yet available", jobcontrol::kAbort);
        g.stop = true;
      }
    }
    if (g.stop) break;
    if (run.tracing() && logCase != 0) traceTermLogDet(run, termNo, logCase, pass.LOGLSUM, logLBefore);
    m += size;
  }
  SSPCHECKROOM(run, eq);
  if (run.tracing()) PRINTEQUATIONS(run, "SSP+G", eq, std::min(eq.NDENSE + 280, eq.NEXTEQN2));
}

}  // namespace korvane::solver
