// Prediction by absorption: the prediction rows are taken as extra rows below the factored
// mixed-model equations and eliminated through the factor, position by position in the
// order the equations were eliminated. A row's coefficient w at position j, reduced by the
// positions eliminated before j, adds (w / d_j) times the position's right-hand side to the
// predicted value x'b and (w_r / d_j) w_s to the covariance x_r' C^- x_s of two rows; it
// is then carried to the later positions of j's factor row. A singular pivot carries
// nothing, and a row that reaches it with a coefficient above 1e-5 is not estimable.
//
// Work is proportional to the fill of the rows, not to the size of C^-1: each sparse
// position keeps the list of the rows that can reach it (its own rows and those of the
// positions whose parent it is), made before any arithmetic so that the numeric pass only
// adds into existing slots. The dense block is one triangular solve and one product
// through BLAS for all rows of a statement that reach it.
//
// A level of a factor-analytic term without a specific variance has no equation in the
// elimination: its effect is u_jl = Σ_t λ_jt f_tl, so a row's coefficient v on it is carried
// as v λ_jt on the factor equations (m + t, l) before the absorption.
#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <vector>

#include <omp.h>

#include "jobcontrol/job.h"
#include "jobcontrol/lapack.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/timer.h"
#include "predict/internal.h"
#include "predict/predict.h"
#include "reml/reml.h"
#include "solver/solver.h"
#include "varstruct/varstruct.h"

namespace korvane::predict {

namespace {

constexpr double kNotEstimable = 1e-5;    // coefficient on a singular pivot that makes a row NE
constexpr double kDropScaled = 1e-11;     // scaled coefficients below this are not carried
constexpr std::int64_t kParallelRow = 200;  // factor rows longer than this propagate in parallel,
constexpr double kParallelWork = 1e6;       // when they carry this many coefficients at least

// The rows (statement-local numbers, ascending) that reach one sparse position, with their
// current coefficients.
struct PositionList {
  std::vector<std::int32_t> rows;
  std::vector<double> w;
};
using Lists = std::map<std::int32_t, PositionList, std::greater<>>;
using RowEntries = std::vector<std::pair<std::int32_t, double>>;  // (equation, coefficient)

// The factor-analytic terms whose levels without a specific variance left the elimination,
// at the loadings of the solve the rows are absorbed through.
struct FactorFold {
  std::vector<varstruct::FATERMLAYOUT> terms;
  std::vector<std::vector<char>> dropped;  // by term: level j (0-based) has no equation

  explicit FactorFold(Job& job) {
    reml::FORZEROPSITERMS(job, [&](const varstruct::FATERMLAYOUT& fa) {
      terms.push_back(fa);
      std::vector<char> mask(fa.m, 0);
      for (std::int32_t j : fa.dropped) mask[j - 1] = 1;
      dropped.push_back(std::move(mask));
    });
  }

  // Moves the coefficients on dropped level equations to the factor equations and merges the
  // entries by equation.
  void apply(const Job& job, RowEntries& row) const {
    if (terms.empty()) return;
    const std::size_t given = row.size();
    for (std::size_t i = 0; i < given; ++i) {
      const auto [e, v] = row[i];
      for (std::size_t t = 0; t < terms.size(); ++t) {
        const varstruct::FATERMLAYOUT& fa = terms[t];
        if (!fa.inTerm(e)) continue;
        const std::int32_t j = fa.positionOf(e), l = fa.otherLevelOf(e);
        if (j > fa.m || !dropped[t][j - 1]) break;
        for (std::int32_t f = 1; f <= fa.k; ++f)
          row.emplace_back(fa.equation(fa.m + f, l), v * job.parameters().value(fa.loadingParam(j, f)));
        row[i].second = 0.0;
        break;
      }
    }
    std::sort(row.begin(), row.end());
    RowEntries merged;
    for (const auto& [e, v] : row) {
      if (!merged.empty() && merged.back().first == e) merged.back().second += v;
      else merged.emplace_back(e, v);
    }
    std::erase_if(merged, [](const auto& entry) { return entry.second == 0.0; });
    row.swap(merged);
  }
};

// One statement's absorption.
struct Absorber {
  Absorber(Job& j, solver::EQUATIONS& e, solver::EQPERMVIEW p, const solver::FACTORROWS& r, const double* d,
           const FactorFold& fo)
      : job(j), eq(e), perm(p), rows(r), DINV(d), fold(fo) {}

  Job& job;
  solver::EQUATIONS& eq;
  solver::EQPERMVIEW perm;
  const solver::FACTORROWS& rows;
  const double* DINV;
  const FactorFold& fold;
  std::int64_t first = 0, m = 0;  // the statement's first row (global) and its row count
  bool full = false;
  std::int32_t nd = 0;            // dense positions (position 1 is the response)
  std::vector<double> value, cov;  // cov: m x m lower triangle (row-major packed) or diagonal
  std::vector<char> notEstimable;
  Lists lists;
  // Rows that reach the dense block and their coefficients there: column-major, |U| x (nd-1),
  // column j - 2 for dense position j.
  std::vector<std::int32_t> denseIndex;  // by row: index in U, -1 when it does not reach
  std::vector<std::int32_t> denseRows;
  std::vector<double> W;

  std::int32_t position(std::int32_t e) const { return e <= nd ? e : perm.POS(e); }
  double& C(std::int64_t i, std::int64_t j) { return full ? cov[i * (i + 1) / 2 + j] : cov[i]; }

  // A row given here (equation, coefficient) is absorbed alone in place of the store's rows.
  RowEntries single;

  void place(std::int32_t r, std::int32_t e, double v) {
    const std::int32_t pos = position(e);
    if (pos <= nd) {
      dense(r, pos) += v;
    } else {
      PositionList& L = lists[pos];
      L.rows.push_back(r);
      L.w.push_back(v);
    }
  }

  void seed() {
    const PREDWORK& pw = job.pred.work;
    RowEntries row;
    if (!single.empty()) {
      row = single;
      fold.apply(job, row);
      for (const auto& [e, v] : row) place(0, e, v);
      return;
    }
    for (std::int64_t r = 0; r < m; ++r) {
      const std::int64_t g = first + r;
      row.clear();
      for (std::int64_t q = job.work.I(pw.ROWPTR + g - 1); q < job.work.I(pw.ROWPTR + g); ++q)
        row.emplace_back(job.work.I(pw.ROWEQN + q - 1), job.work.R(pw.ROWVAL + q - 1));
      fold.apply(job, row);
      for (const auto& [e, v] : row) place(static_cast<std::int32_t>(r), e, v);
    }
  }

  // The slot of row r at dense position pos (the row joins U on first use).
  double& dense(std::int32_t r, std::int32_t pos) {
    if (denseIndex[r] < 0) {
      denseIndex[r] = static_cast<std::int32_t>(denseRows.size());
      denseRows.push_back(r);
    }
    return W[static_cast<std::size_t>(pos - 2) * m + denseIndex[r]];
  }

  // Symbolic pass: each position's rows are merged into its parent's list (the first of
  // its later positions to be eliminated), so every list holds all rows that can reach it.
  void symbolic() {
    for (auto it = lists.begin(); it != lists.end(); ++it) {
      const solver::FACTORROWVIEW f = solver::FACTORROW(eq, rows, it->first);
      if (!f.inUse || DINV[it->first - 1] == 0.0 || f.size() == 0) continue;
      std::int32_t parent = 0;
      for (std::int64_t i = 0; i < f.size(); ++i) parent = std::max(parent, f.column(i));
      if (parent <= nd) {
        for (std::int32_t r : it->second.rows) dense(r, std::max(parent, 2)) += 0.0;
        continue;
      }
      PositionList& P = lists[parent];
      std::vector<std::int32_t> merged;
      merged.reserve(P.rows.size() + it->second.rows.size());
      std::set_union(P.rows.begin(), P.rows.end(), it->second.rows.begin(), it->second.rows.end(),
                     std::back_inserter(merged));
      if (merged.size() == P.rows.size()) continue;
      std::vector<double> w(merged.size(), 0.0);
      for (std::size_t a = 0, b = 0; a < P.rows.size(); ++a) {
        while (merged[b] != P.rows[a]) ++b;
        w[b] = P.w[a];
      }
      P.rows.swap(merged);
      P.w.swap(w);
    }
  }

  void accumulate(const PositionList& L, const std::vector<double>& t, double rhs) {
    const std::size_t n = L.rows.size();
    for (std::size_t a = 0; a < n; ++a) {
      if (t[a] == 0.0) continue;
      const std::int32_t r = L.rows[a];
      value[r] += t[a] * rhs;
      if (!full) {
        C(r, r) += t[a] * L.w[a];
        continue;
      }
      for (std::size_t b = 0; b <= a; ++b)
        if (t[b] != 0.0) C(r, L.rows[b]) += t[a] * L.w[b];
    }
  }

  // Adds -t(a) * x into row L.rows[a]'s slot of target position c.
  void propagate(const PositionList& L, const std::vector<double>& t, std::int32_t c, double x) {
    if (c <= nd) {
      if (c < 2) return;
      for (std::size_t a = 0; a < L.rows.size(); ++a)
        if (t[a] != 0.0) dense(L.rows[a], c) -= t[a] * x;
      return;
    }
    PositionList& T = lists.find(c)->second;
    const std::size_t n = L.rows.size();
    if (T.rows.size() == n) {  // the same rows (the target's list holds all of them)
      for (std::size_t a = 0; a < n; ++a) T.w[a] -= t[a] * x;
      return;
    }
    // The target's rows include these, both ascending: walk forward, or search when the
    // target's list is much longer.
    const bool search = T.rows.size() > 8 * n;
    std::size_t c2 = 0;
    for (std::size_t a = 0; a < n; ++a) {
      if (t[a] == 0.0) continue;
      if (search) c2 = std::lower_bound(T.rows.begin() + c2, T.rows.end(), L.rows[a]) - T.rows.begin();
      else while (T.rows[c2] < L.rows[a]) ++c2;
      T.w[c2] -= t[a] * x;
    }
  }

  void sparse() {
    std::vector<double> t;
    for (auto& entry : lists) {
      // Named references rather than a structured binding: the parallel loop below uses L.
      const auto k = entry.first;
      auto& L = entry.second;
      const solver::FACTORROWVIEW f = solver::FACTORROW(eq, rows, k);
      const double dinv = DINV[k - 1];
      if (dinv == 0.0) {
        if (f.inUse)
          for (std::size_t a = 0; a < L.rows.size(); ++a)
            if (std::abs(L.w[a]) > kNotEstimable) notEstimable[L.rows[a]] = 1;
        continue;
      }
      t.resize(L.rows.size());
      for (std::size_t a = 0; a < L.rows.size(); ++a) {
        t[a] = L.w[a] * dinv;
        if (std::abs(t[a]) < kDropScaled) t[a] = 0.0;
      }
      accumulate(L, t, f.rhs());
      const std::int64_t n = f.size();
      // The targets are disjoint (one list or dense column per entry), and every target's list
      // was fixed by the symbolic pass: no two iterations write one slot. A team is formed
      // only for long rows that carry enough coefficients to repay it.
      const bool parallel = n > kParallelRow && static_cast<double>(n) * static_cast<double>(L.rows.size()) > kParallelWork &&
                            job.NTHREADS > 1;
      if (!parallel) {
        for (std::int64_t i = 0; i < n; ++i) propagate(L, t, f.column(i), f.value(i));
        continue;
      }
#pragma omp parallel for schedule(static) num_threads(job.NTHREADS)
      for (std::int64_t i = 0; i < n; ++i) propagate(L, t, f.column(i), f.value(i));
    }
  }

  // The dense block: with U the unit upper triangle of the reduced dense rows scaled by
  // their pivots, the rows' final coefficients are W U^-T; the values and covariances
  // follow by a product with the reciprocal pivots.
  void denseBlock() {
    const auto u = static_cast<int>(denseRows.size());
    const int n = nd - 1;
    if (u == 0 || n < 1) return;
    std::vector<double> Ut(static_cast<std::size_t>(n) * n, 0.0);  // U, column-major
    for (int j = 2; j <= nd; ++j) {
      Ut[static_cast<std::size_t>(j - 2) * n + (j - 2)] = 1.0;
      const double dinv = DINV[j - 1];
      if (dinv == 0.0) continue;
      for (int i = 2; i < j; ++i) Ut[static_cast<std::size_t>(j - 2) * n + (i - 2)] = eq.D(j, i) * dinv;
    }
    // W is m x n with leading dimension m; only its first u rows are in use.
    const char side = 'R', uplo = 'U', trans = 'T', diag = 'U';
    const double one = 1.0;
    const int ldw = static_cast<int>(m);
    dtrsm_(&side, &uplo, &trans, &diag, &u, &n, &one, Ut.data(), &n, W.data(), &ldw);
    std::vector<double> scaled(static_cast<std::size_t>(m) * n, 0.0);
    for (int j = 2; j <= nd; ++j) {
      const double dinv = DINV[j - 1];
      const double* col = W.data() + static_cast<std::size_t>(j - 2) * m;
      double* out = scaled.data() + static_cast<std::size_t>(j - 2) * m;
      for (int a = 0; a < u; ++a) {
        if (dinv == 0.0) {
          if (std::abs(col[a]) > kNotEstimable) notEstimable[denseRows[a]] = 1;
          continue;
        }
        out[a] = col[a] * dinv;
        value[denseRows[a]] += out[a] * eq.D(j, 1);
      }
    }
    if (!full) {
      for (int j = 0; j < n; ++j)
        for (int a = 0; a < u; ++a)
          C(denseRows[a], denseRows[a]) += scaled[static_cast<std::size_t>(j) * m + a] * W[static_cast<std::size_t>(j) * m + a];
      return;
    }
    std::vector<double> product(static_cast<std::size_t>(u) * u, 0.0);
    const char nt = 'N', tt = 'T';
    const double zero = 0.0;
    dgemm_(&nt, &tt, &u, &u, &n, &one, scaled.data(), &ldw, W.data(), &ldw, &zero, product.data(), &u);
    for (int a = 0; a < u; ++a)
      for (int b = 0; b < u; ++b) {
        const std::int32_t ra = denseRows[a], rb = denseRows[b];
        if (rb <= ra) C(ra, rb) += product[static_cast<std::size_t>(b) * u + a];
      }
  }

  void run() {
    value.assign(m, 0.0);
    cov.assign(full ? static_cast<std::size_t>(m * (m + 1) / 2) : static_cast<std::size_t>(m), 0.0);
    notEstimable.assign(m, 0);
    denseIndex.assign(m, -1);
    if (nd >= 2) W.assign(static_cast<std::size_t>(m) * (nd - 1), 0.0);
    seed();
    symbolic();
    sparse();
    denseBlock();
  }

  // The statement's block of the result area and its not-estimable flags.
  void store(std::int32_t k) {
    PREDSTATE& p = job.pred;
    BLOCKVIEW b;
    b.m = m;
    b.full = full;
    double* base = job.work.RPTR(p.work.RESULT + p.stmt(k, kBlockOffset));
    for (std::int64_t i = 1; i <= m; ++i) {
      double* row = base + b.start(i);
      row[0] = value[i - 1];
      if (full)
        for (std::int64_t j = 1; j <= i; ++j) row[j] = C(i - 1, j - 1);
      else
        row[1] = C(i - 1, i - 1);
      job.work.I(p.work.NEFLAGS + first + i - 2) = notEstimable[i - 1];
    }
  }
};

// The sum of the estimable prediction rows of a statement (the sum row left out).
RowEntries estimableSum(Job& job, std::int64_t first, std::int64_t n,
                                                           const std::vector<char>& notEstimable) {
  const PREDWORK& pw = job.pred.work;
  std::map<std::int32_t, double> sum;
  for (std::int64_t r = 0; r < n; ++r) {
    if (notEstimable[r]) continue;
    const std::int64_t g = first + r;
    for (std::int64_t q = job.work.I(pw.ROWPTR + g - 1); q < job.work.I(pw.ROWPTR + g); ++q)
      sum[job.work.I(pw.ROWEQN + q - 1)] += job.work.R(pw.ROWVAL + q - 1);
  }
  return {sum.begin(), sum.end()};
}

}  // namespace

void ABSORBPREDICT(Job& job, solver::EQUATIONS& eq, solver::EQPERMVIEW perm, const solver::FACTORROWS& rows,
                   const double* DINV) {
  PREDSTATE& p = job.pred;
  if (p.NPREDICT() == 0 || p.work.ROWPTR == 0) return;
  const FactorFold fold(job);
  if (job.TRACEFLAG & 1) jobcontrol::STEPTIMER(job, "PRED abs START");
  for (std::int32_t k = 1; k <= p.NPREDICT(); ++k) {
    if (p.stmt(k, kLastRow) < 0) continue;
    Absorber a(job, eq, perm, rows, DINV, fold);
    a.first = FIRSTROW(p, k);
    a.m = p.stmt(k, kLastRow) - p.stmt(k, kRowsBefore);
    a.full = p.stmt(k, kOptions) != 0;
    a.nd = eq.NDENSE;
    a.run();
    a.store(k);
    // Without a full block the average SED needs the variance of the estimable rows' sum.
    p.ESTIMABLESUM[k] = 0.0;
    const bool someNE = std::find(a.notEstimable.begin(), a.notEstimable.end() - 1, 1) != a.notEstimable.end() - 1;
    if (!a.full && someNE) {
      Absorber s(job, eq, perm, rows, DINV, fold);
      s.single = estimableSum(job, a.first, a.m - 1, a.notEstimable);
      s.first = a.first;
      s.m = 1;
      s.nd = eq.NDENSE;
      s.run();
      p.ESTIMABLESUM[k] = s.cov[0];
    }
  }
  p.work.FORMED = true;
  jobcontrol::STEPTIMER(job, "PRED abs done");
}

}  // namespace korvane::predict
