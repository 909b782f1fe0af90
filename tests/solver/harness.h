// Test harness of the solver tests: a job with workspaces, an equation store loaded from a
// dense symmetric matrix, and the dense LAPACK reference it is checked against.
#pragma once

#include <cmath>
#include <filesystem>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "jobcontrol/job.h"
#include "jobcontrol/lapack.h"
#include "solver/solver.h"
#include "support/tempdir.h"

namespace korvane::solver::testing {

// A symmetric matrix of the whole system, equation 1 (the response) included: M(1,1) = y'y,
// M(i,1) the right-hand sides, M(2..n, 2..n) the coefficient matrix.
struct Dense {
  int n = 0;
  std::vector<double> m;  // column-major n x n, both triangles
  explicit Dense(int n_) : n(n_), m(static_cast<std::size_t>(n_) * n_, 0.0) {}
  double& operator()(int i, int j) { return m[static_cast<std::size_t>(j - 1) * n + (i - 1)]; }
  void add(int i, int j, double v) {
    (*this)(i, j) += v;
    if (i != j) (*this)(j, i) += v;
  }
};

// Reference results of the coefficient matrix restricted to the equations `keep` (2..n minus
// the singular ones): inverse, log-determinant, solutions and y'Py.
struct Reference {
  std::vector<double> inv;  // n x n by equation (0 outside keep)
  std::vector<double> soln;
  double logdet = 0.0;
  double ypy = 0.0;
  int n = 0;
  double Ci(int i, int j) const { return inv[static_cast<std::size_t>(j - 1) * n + (i - 1)]; }
};

// The solutions and y'Py of reference `r` from its inverse over `keep`.
inline void solutionsFromInverse(Reference& r, Dense& M, const std::vector<int>& keep) {
  r.soln.assign(M.n + 1, 0.0);
  for (int i : keep)
    for (int j : keep) r.soln[i] += r.Ci(i, j) * M(j, 1);
  r.ypy = M(1, 1);
  for (int i : keep) r.ypy -= r.soln[i] * M(i, 1);
}

inline Reference reference(Dense& M, const std::vector<int>& keep) {
  const int q = static_cast<int>(keep.size());
  std::vector<double> a(static_cast<std::size_t>(q) * q);
  for (int j = 0; j < q; ++j)
    for (int i = 0; i < q; ++i) a[static_cast<std::size_t>(j) * q + i] = M(keep[i], keep[j]);
  int info = 0;
  dpotrf_("L", &q, a.data(), &q, &info);
  if (info != 0) throw std::runtime_error("reference matrix is not positive definite");
  Reference r;
  r.n = M.n;
  for (int i = 0; i < q; ++i) r.logdet += 2.0 * std::log(a[static_cast<std::size_t>(i) * q + i]);
  dpotri_("L", &q, a.data(), &q, &info);
  r.inv.assign(static_cast<std::size_t>(M.n) * M.n, 0.0);
  for (int j = 0; j < q; ++j)
    for (int i = j; i < q; ++i) {
      const double v = a[static_cast<std::size_t>(j) * q + i];
      r.inv[static_cast<std::size_t>(keep[j] - 1) * M.n + keep[i] - 1] = v;
      r.inv[static_cast<std::size_t>(keep[i] - 1) * M.n + keep[j] - 1] = v;
    }
  solutionsFromInverse(r, M, keep);
  return r;
}

// A job with workspaces and the store of one system of NEXTEQN equations.
struct System {
  Job job;
  EQUATIONS eq;
  FACTORROWS rows;
  std::vector<std::int32_t> permStore;
  EQPERMVIEW perm;
  std::vector<double> soln, dinv, ypysteps;
  SOLVEVECTORS v;
  std::int32_t nedf = 0;

  System(std::int32_t ndense, std::int32_t nexteqn, std::int64_t nodes, int threads = 1) {
    jobcontrol::ALLOCATEWORKSPACE(job.work, nodes * 2 + 100000);
    job.NTHREADS = threads;
    eq.NDENSE = ndense;
    eq.NEXTEQN = eq.NEXTEQN2 = nexteqn;
    eq.DENSELEN = static_cast<std::int64_t>(ndense) * (ndense + 1) / 2;
    eq.DENSETRI = job.work.RPTR(jobcontrol::TAKERWORK(job, eq.DENSELEN));
    eq.pool.a = job.work.RPTR(jobcontrol::TAKERWORK(job, nodes));
    eq.pool.iw = job.work.IPTR(jobcontrol::TAKEIWORK(job, 2 * nodes));
    eq.pool.TOPLIMIT = nodes;
    eq.NODELIMIT = nodes / 4;
    rows.RESIZE(nexteqn);
    permStore.assign(2 * static_cast<std::size_t>(nexteqn), 0);
    perm.p = permStore.data();
    perm.POS(1) = -1;
    soln.assign(nexteqn, 0.0);
    dinv.assign(nexteqn, 0.0);
    ypysteps.assign(std::max(ndense, 1), 0.0);
    v.SOLN = soln.data();
    v.DINV = dinv.data();
    v.YPYSTEPS = ypysteps.data();
  }

  // The model as the solver reads it, with the relationship-matrix entries `relmat` (whose
  // matrices lie in this system's workspace).
  MODELINPUT input(const std::vector<RELMATENTRY>& relmat) {
    return {job.model, job.fit.params, {relmat, static_cast<std::int32_t>(relmat.size()), job.work}};
  }

  // Loads the lower triangle of M: dense rows into DENSETRI, sparse rows in ascending column
  // order (column 1 and the diagonal always present).
  void load(Dense& M) {
    SSPSETUP(job, eq);
    for (int i = 1; i <= eq.NDENSE; ++i)
      for (int j = 1; j <= i; ++j) eq.D(i, j) = M(i, j);
    for (int i = eq.NDENSE + 1; i <= eq.NEXTEQN2; ++i) {
      std::int64_t cursor = eq.HEAD(i);
      for (int j = 1; j <= i; ++j)
        if (M(i, j) != 0.0 || j == 1 || j == i) SSPINSERT(eq, cursor, j, M(i, j));
    }
  }

  void order(std::int32_t method, const std::string& file = "") {
    std::int32_t m = method;
    const std::string path =
        file.empty() ? (korvane_test::processTempDir() / "korvane_solver_test.kqo").string()
                     : file;
    FORMORDER(job, input({}), eq, perm, rows, m, job.run.EQNFALLBACK, path);
  }

  void solve() {
    nedf = 0;
    v.LOGDETC = 0.0;
    SOLVA(job, eq, perm, rows, v, nedf, 0);
  }
};

// A mixed model: `nfixed` dense fixed equations over an animal-like random term of q levels
// with an inverse relationship pattern (random sires and dams), records with one animal each.
// With `aliased` every record also carries one more dense equation, the copy of the mean, and
// the extra sparse factor is fixed (no variance), so that its levels add up to the mean too.
inline Dense animalModel(int nfixed, int q, int records, double lambda, unsigned seed,
                         int extraSparse = 0, bool aliased = false) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  const int n = 1 + nfixed + q + extraSparse;
  Dense M(n);
  const int first = 2 + nfixed;  // first animal equation
  for (int r = 0; r < records; ++r) {
    std::vector<std::pair<int, double>> row;
    row.push_back({1, 10.0 + 3.0 * unif(rng)});
    row.push_back({2, 1.0});
    // A fixed factor whose level 0 is the baseline and takes no equation; when aliased the
    // last dense equation is the copy of the mean instead of a level.
    const int levels = aliased ? nfixed - 1 : nfixed;
    const int level = levels > 1 ? static_cast<int>(rng() % levels) : 0;
    if (level > 0) row.push_back({2 + level, 1.0});
    if (aliased) row.push_back({1 + nfixed, 1.0});
    if (extraSparse > 0) row.push_back({first + q + static_cast<int>(rng() % extraSparse), 1.0});
    row.push_back({first + static_cast<int>(rng() % q), 1.0});
    for (auto& a : row)
      for (auto& b : row) M(a.first, b.first) += a.second * b.second;
  }
  // lambda * A-inverse from sires and dams among earlier animals (half of them unknown).
  for (int i = 0; i < q; ++i) {
    const int s = i > 4 && rng() % 2 ? static_cast<int>(rng() % i) : -1;
    const int d = i > 4 && rng() % 2 ? static_cast<int>(rng() % i) : -1;
    const double dii = s < 0 && d < 0 ? 1.0 : (s < 0 || d < 0 ? 0.75 : 0.5);
    std::vector<std::pair<int, double>> t{{first + i, 1.0}};
    if (s >= 0) t.push_back({first + s, -0.5});
    if (d >= 0) t.push_back({first + d, -0.5});
    for (auto& a : t)
      for (auto& b : t) M(a.first, b.first) += lambda * a.second * b.second / dii;
  }
  if (!aliased)
    for (int e = first + q; e < first + q + extraSparse; ++e) M(e, e) += lambda;
  return M;
}

// A random sparse symmetric positive-definite system (diagonally dominant).
inline Dense randomSPD(int ndense, int n, double density, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> unif(-1.0, 1.0);
  std::uniform_real_distribution<double> u01(0.0, 1.0);
  Dense M(n);
  for (int i = 2; i <= n; ++i) {
    M(i, 1) = M(1, i) = unif(rng);
    for (int j = 2; j < i; ++j)
      if (j <= ndense || u01(rng) < density) M.add(i, j, unif(rng));
  }
  for (int i = 2; i <= n; ++i) {
    double s = 0.0;
    for (int j = 2; j <= n; ++j)
      if (j != i) s += std::abs(M(i, j));
    M(i, i) = s + 0.5 + u01(rng);
  }
  M(1, 1) = 100.0;
  return M;
}

// Stores A^-1 as sparse rows (columns <= r ascending, the diagonal last) in the workspaces and
// returns its relationship-table entry.
inline RELMATENTRY storeRelationship(Job& job, Dense& ainv, double logdetA) {
  const int q = ainv.n;
  std::vector<std::int32_t> rowptr{1}, cols;
  std::vector<double> vals;
  for (int r = 1; r <= q; ++r) {
    for (int c = 1; c <= r; ++c)
      if (ainv(r, c) != 0.0 || c == r) {
        cols.push_back(c);
        vals.push_back(ainv(r, c));
      }
    rowptr.push_back(static_cast<std::int32_t>(cols.size()) + 1);
  }
  RELMATENTRY e{};
  e[0] = q;
  e[1] = 7;
  e[2] = jobcontrol::TAKEIWORK(job, q + 1);
  e[3] = jobcontrol::TAKEIWORK(job, static_cast<std::int64_t>(cols.size()));
  e[4] = jobcontrol::TAKERWORK(job, 1);
  e[5] = jobcontrol::TAKERWORK(job, static_cast<std::int64_t>(vals.size()));
  for (int i = 0; i <= q; ++i) job.work.I(e[2] + i) = rowptr[i];
  for (std::size_t k = 0; k < cols.size(); ++k) {
    job.work.I(e[3] + k) = cols[k];
    job.work.R(e[5] + k) = vals[k];
  }
  job.work.R(e[4]) = logdetA;
  return e;
}

// A pedigree-like inverse relationship matrix of q animals (random sires and dams).
inline Dense pedigreeInverse(int q, unsigned seed) {
  std::mt19937 rng(seed);
  Dense ainv(q);
  for (int i = 0; i < q; ++i) {
    const int s = i > 3 && rng() % 2 ? static_cast<int>(rng() % i) : -1;
    const int d = i > 3 && rng() % 2 ? static_cast<int>(rng() % i) : -1;
    const double dii = s < 0 && d < 0 ? 1.0 : (s < 0 || d < 0 ? 0.75 : 0.5);
    std::vector<std::pair<int, double>> t{{i + 1, 1.0}};
    if (s >= 0) t.push_back({s + 1, -0.5});
    if (d >= 0 && d != s) t.push_back({d + 1, -0.5});
    for (auto& a : t)
      for (auto& c : t) ainv(a.first, c.first) += a.second * c.second / dii;
  }
  return ainv;
}

}  // namespace korvane::solver::testing
