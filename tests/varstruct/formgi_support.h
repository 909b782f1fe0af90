// Fixtures of the structure-forming tests: models of hand-made STRUC records, a value store,
// and a checker that compares everything FORMGI forms for a record with dense references.
#pragma once

#include <functional>

#include "support.h"

using korvane::model::StrucWord;

namespace vstest {

using korvane::varstruct::FORMGI;
using korvane::varstruct::FORMGIARGS;

// The structure records of a test model with their parameters.
struct StrucModel {
  std::vector<STRUCREC> STRUC;
  korvane::model::ParameterSet params;
};

// Appends a record with its parameters (type V, constraint P) as the structure set-up makes
// them: words 1-6 = dimension, class, parameter count, first parameter, variant, order.
inline int addRecord(std::vector<STRUCREC>& struc, korvane::model::ParameterSet& ps, int n, int cls,
                     const std::vector<double>& params, int variant = 0, int order = 0) {
  STRUCREC rec;
  rec.word(StrucWord::kDimension) = n;
  rec.word(StrucWord::kClass) = cls;
  rec.word(StrucWord::kNParameters) = static_cast<int>(params.size());
  rec.word(StrucWord::kFirstParameter) = params.empty() ? 0 : ps.NGAMMA + 1;
  rec.word(StrucWord::kVariant) = variant;
  rec.word(StrucWord::kOrder) = order;
  struc.push_back(rec);
  for (double v : params) {
    ps.GAMMAS.push_back(v);
    ps.PRVGAMMAS.push_back(v);
    ps.GAMMATYPE.push_back(1);
    ps.GAMMASTR.push_back(1);
  }
  ps.NGAMMA = static_cast<int>(ps.GAMMAS.size());
  ps.MAXGAMMA = ps.NGAMMA;
  return static_cast<int>(struc.size());
}
inline int addRecord(StrucModel& m, int n, int cls, const std::vector<double>& params, int variant = 0,
                     int order = 0) {
  return addRecord(m.STRUC, m.params, n, cls, params, variant, order);
}
inline int addRecord(Job& job, int n, int cls, const std::vector<double>& params, int variant = 0,
                     int order = 0) {
  return addRecord(job.model.STRUC, job.fit.params, n, cls, params, variant, order);
}

// Puts the model's records and parameters into a job.
inline void load(Job& job, const StrucModel& m) {
  job.model.STRUC = m.STRUC;
  job.fit.params = m.params;
}

// A value store and the arguments of one FORMGI call over it.
struct Former {
  std::vector<double> store;
  FORMGIARGS args;
  explicit Former(std::int64_t size = 4000) : store(size, 0.0) {
    args.STRUCVALUES = store.data();
    args.STRUCTOP = size;
  }
  void run(Job& job) {
    args.STRUCTOP = static_cast<std::int64_t>(store.size());
    FORMGI(job, job.model.STRUC, job.fit.params, {job.relmat.RELMATTAB, job.relmat.NRELMAT, job.work}, args);
  }
  const double* V() const { return store.data(); }
};

// The derivative selector of parameter j of a record (its place among per-level variances).
inline int selectorOf(const STRUCREC& rec, int j) {
  const int P = rec.word(StrucWord::kNParameters), Q = rec.word(StrucWord::kFirstParameter),
            v = rec.word(StrucWord::kVariant);
  const int b = v <= 1 ? Q + P : Q + P - v - 1;
  return j - b;
}

inline double traceOfProduct(const Dense& a, const Dense& b) {
  double t = 0.0;
  for (int i = 1; i <= a.n; ++i)
    for (int k = 1; k <= a.n; ++k) t += a(i, k) * b(k, i);
  return t;
}

// Checks record r of `model` after forming: G from descriptor A equals `expectG` of the
// formed parameters, the inverse from B and the log-determinant agree with LAPACK on G, and
// for every parameter the A' and B' rows agree with central differences of G and G^-1 and
// the trace term with tr(G^-1 dG).
inline void checkRecord(const StrucModel& model, int r,
                        const std::function<Dense(const std::vector<double>&)>& expectG,
                        std::int32_t iterno = 1, const char* label = "") {
  SCOPED_TRACE(label);
  TestJob t;
  Former fm;
  fm.args.ITERNO = iterno;
  load(t.job, model);
  fm.run(t.job);
  ASSERT_EQ(t.job.JOBSTATUS, 0);
  const STRUCREC rec = t.job.model.STRUC[r - 1];
  const int n = rec.word(StrucWord::kDimension), f = rec.word(StrucWord::kFirstParameter),
            p = rec.word(StrucWord::kNParameters);
  const std::vector<double> formed(t.job.fit.params.GAMMAS.begin() + f - 1,
                                   t.job.fit.params.GAMMAS.begin() + f - 1 + p);

  Dense G = denseFromRows(t.job, fm.V(), n, rec.A);
  Dense Gi = denseFromRows(t.job, fm.V(), n, rec.B);
  EXPECT_LT(relDiff(G, expectG(formed)), 1e-12) << "G";
  Inverse ref = lapackInverse(G);
  EXPECT_LT(relDiff(Gi, ref.inv), 1e-10) << "inverse";
  EXPECT_NEAR(fm.args.STRUCLOGDET[r - 1], ref.logdet, 1e-10 * std::max(1.0, std::abs(ref.logdet)));

  for (int j = f; j < f + p; ++j) {
    SCOPED_TRACE("parameter " + std::to_string(j));
    if (t.job.fit.params.GAMMASTR[j - 1] == korvane::model::kFixed) continue;
    const double h = 1e-5 * std::max(1.0, std::abs(formed[j - f]));
    Dense Gs[2], Gis[2];
    for (int side = 0; side < 2; ++side) {
      TestJob u;
      Former fu;
      fu.args.ITERNO = 2;         // later passes take the formed parameters as they stand
      u.job.model = t.job.model;  // the formed (clamped, converted) parameters
      u.job.fit = t.job.fit;
      u.job.fit.params.GAMMAS[j - 1] += side == 0 ? h : -h;
      fu.run(u.job);
      const STRUCREC& ur = u.job.model.STRUC[r - 1];
      Gs[side] = denseFromRows(u.job, fu.V(), n, ur.A);
      Gis[side] = denseFromRows(u.job, fu.V(), n, ur.B);
    }
    // The pass after the first (ITERNO 1 converts start values) is differentiated.
    const auto& d = fm.args.PARDERIVDESC[j];
    const int sel = selectorOf(rec, j);
    Dense dG = denseFromRows(t.job, fm.V(), n, d.A, sel);
    Dense fdG = diff(Gs[0], Gs[1], 1.0 / (2 * h));
    EXPECT_LT(relDiff(dG, fdG), 1e-7) << "dG code " << d.A.CODE;
    // B' equal to A' (factor-analytic loadings of the plain form) repeats the matrix form.
    if (d.B.CODE != korvane::varstruct::kRowUnitInvDeriv && !(d.B.CODE == d.A.CODE && d.B.W2 == d.A.W2)) {
      Dense dGi = denseFromRows(t.job, fm.V(), n, d.B, sel);
      Dense fdGi = diff(Gis[1], Gis[0], 1.0 / (2 * h));  // -dG^-1/dtheta
      EXPECT_LT(relDiff(dGi, fdGi), 1e-7) << "dGi code " << d.B.CODE;
    }
    EXPECT_NEAR(fm.args.TRACETERMS[j - 1], traceOfProduct(Gi, fdG),
                1e-7 * std::max(1.0, std::abs(fm.args.TRACETERMS[j - 1])))
        << "trace term";
  }
}

// The full direct product of the records' matrices, from their A descriptors.
inline Dense productMatrix(Job& job, const Former& fm) {
  Dense full(1);
  full(1, 1) = 1.0;
  for (const STRUCREC& rec : job.model.STRUC)
    full = kron(full, denseFromRows(job, fm.V(), rec.word(StrucWord::kDimension), rec.A));
  return full;
}

// Checks the direct product of all records of `model`: KRONROW rows form the inverse of the
// full product, the records' log-determinants combine into its log-determinant, and the
// KRONDERIVROW rows of every free parameter are the negated central-difference derivatives
// of the full inverse.
inline void checkProduct(const StrucModel& model, std::int32_t iterno = 1) {
  TestJob t;
  Former fm;
  fm.args.ITERNO = iterno;
  load(t.job, model);
  fm.run(t.job);
  ASSERT_EQ(t.job.JOBSTATUS, 0);
  const auto& recs = t.job.model.STRUC;
  const int NC = static_cast<int>(recs.size());
  Dense full = productMatrix(t.job, fm);
  const int N = full.n;
  Inverse ref = lapackInverse(full);
  double logdet = 0.0;
  for (int r = 1; r <= NC; ++r)
    logdet += double(N) / recs[r - 1].word(StrucWord::kDimension) * fm.args.STRUCLOGDET[r - 1];
  EXPECT_NEAR(logdet, ref.logdet, 1e-10 * std::max(1.0, std::abs(ref.logdet)));

  std::vector<double> vals(N), wv(N);
  std::vector<std::int32_t> cols(N), wc(N);
  auto productRows = [&](int p, int owner) {
    Dense d(N);
    for (int row = 1; row <= N; ++row) {
      std::int32_t count = 0;
      if (p == 0) {
        korvane::varstruct::KRONROW(t.job, row, fm.V(), recs.data(), NC, vals.data(), cols.data(),
                                    count, wv.data(), wc.data());
      } else {
        korvane::varstruct::KRONDERIVROW(t.job, row, fm.V(), recs.data(), NC, vals.data(),
                                         cols.data(), count, wv.data(), wc.data(),
                                         fm.args.PARDERIVDESC.data(), p, owner);
      }
      for (int k = 0; k < count; ++k) d(row, cols[k]) = vals[k];
    }
    return d;
  };
  EXPECT_LT(relDiff(productRows(0, 0), ref.inv), 1e-10) << "inverse";

  for (int owner = 1; owner <= NC; ++owner) {
    const STRUCREC& rec = recs[owner - 1];
    for (int p = rec.word(StrucWord::kFirstParameter);
         p < rec.word(StrucWord::kFirstParameter) + rec.word(StrucWord::kNParameters); ++p) {
      if (fm.args.PARDERIVDESC[p].B.CODE == korvane::varstruct::kRowUnitInvDeriv) continue;
      if (t.job.fit.params.GAMMASTR[p - 1] == korvane::model::kFixed) continue;
      const double h = 1e-5 * std::max(1.0, std::abs(t.job.fit.params.GAMMAS[p - 1]));
      Dense inv[2];
      for (int side = 0; side < 2; ++side) {
        TestJob u;
        Former fu;
        fu.args.ITERNO = 2;
        u.job.model = t.job.model;
        u.job.fit = t.job.fit;
        u.job.fit.params.GAMMAS[p - 1] += side == 0 ? h : -h;
        fu.run(u.job);
        inv[side] = lapackInverse(productMatrix(u.job, fu)).inv;
      }
      EXPECT_LT(relDiff(productRows(p, owner), diff(inv[1], inv[0], 1.0 / (2 * h))), 1e-7)
          << "parameter " << p;
    }
  }
}

// The symmetric matrix of a packed lower triangle.
inline Dense packedDense(const std::vector<double>& g, int n) {
  Dense m(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= i; ++j) m(i, j) = m(j, i) = g[i * (i - 1) / 2 + j - 1];
  return m;
}

}  // namespace vstest
