// K times the level values of the environments without a specific variance: every storage
// route of the stored inverse (diagonal, dense packed, sparse expanded to dense, sparse in its
// own order, sparse in the order of its connections) against a dense Cholesky solve of
// K^-1 x = b written here, at the orders and fills where the routes switch; and the Aborts
// when the room lent for the elimination or the packed copy runs out, or the order is wrong.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "pedjob.h"

namespace korvane::relmat::testing {
namespace {

using GrmBeta = PedJob;

constexpr std::int32_t kEnvs = 3, kFactors = 2, kDim = kEnvs + kFactors;

// A symmetric, diagonally dominant K^-1 of order n: full rows (column, value) i >= j.
struct Inverse {
  std::int32_t n = 0;
  std::vector<std::vector<std::pair<std::int32_t, double>>> rows;  // row i: columns < i, then i
};

// `before` off-diagonal elements in rows 1..n-1 (so that KEY(n) = n + before) and two in row n.
Inverse sparseInverse(std::int32_t n, std::int32_t before, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<double>> off(n + 1);
  std::vector<std::vector<std::int32_t>> cols(n + 1);
  auto add = [&](std::int32_t i, std::int32_t j) {
    for (std::int32_t c : cols[i])
      if (c == j) return false;
    cols[i].push_back(j);
    off[i].push_back(std::uniform_real_distribution<double>(-1.0, 1.0)(rng));
    return true;
  };
  for (std::int32_t placed = 0; placed < before;) {
    const std::int32_t i = std::uniform_int_distribution<std::int32_t>(2, n - 1)(rng);
    const std::int32_t j = std::uniform_int_distribution<std::int32_t>(1, i - 1)(rng);
    placed += add(i, j);
  }
  add(n, 1);
  add(n, n / 2);
  Inverse K;
  K.n = n;
  K.rows.resize(n + 1);
  std::vector<double> dominance(n + 1, 1.0);
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::size_t k = 0; k < cols[i].size(); ++k) {
      dominance[i] += std::abs(off[i][k]);
      dominance[cols[i][k]] += std::abs(off[i][k]);
    }
  for (std::int32_t i = 1; i <= n; ++i) {
    std::vector<std::pair<std::int32_t, double>> r;
    for (std::size_t k = 0; k < cols[i].size(); ++k) r.emplace_back(cols[i][k], off[i][k]);
    std::sort(r.begin(), r.end());
    r.emplace_back(i, dominance[i]);
    K.rows[i] = r;
  }
  return K;
}

// Every element stored, diagonally dominant.
Inverse denseInverse(std::int32_t n) {
  std::mt19937 rng(7);
  Inverse K;
  K.n = n;
  K.rows.resize(n + 1);
  std::vector<double> dominance(n + 1, 1.0);
  for (std::int32_t i = 1; i <= n; ++i)
    for (std::int32_t j = 1; j < i; ++j) {
      const double v = std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
      K.rows[i].emplace_back(j, v);
      dominance[i] += std::abs(v);
      dominance[j] += std::abs(v);
    }
  for (std::int32_t i = 1; i <= n; ++i) K.rows[i].emplace_back(i, dominance[i]);
  return K;
}

double element(const Inverse& K, std::int32_t i, std::int32_t j) {
  if (j > i) std::swap(i, j);
  for (const auto& [c, v] : K.rows[i])
    if (c == j) return v;
  return 0.0;
}

// x = K b by a dense Cholesky solve of K^-1 x = b (levels listed in `keep`, the others 0).
std::vector<double> denseSolve(const Inverse& K, const std::vector<double>& b, const std::vector<std::int32_t>& keep) {
  const auto m = static_cast<std::int32_t>(keep.size());
  std::vector<double> L(static_cast<std::size_t>(m) * m, 0.0), y(m);
  for (std::int32_t a = 0; a < m; ++a)
    for (std::int32_t c = 0; c <= a; ++c) {
      double s = element(K, keep[a], keep[c]);
      for (std::int32_t t = 0; t < c; ++t) s -= L[a * m + t] * L[c * m + t];
      L[a * m + c] = a == c ? std::sqrt(s) : s / L[c * m + c];
    }
  for (std::int32_t a = 0; a < m; ++a) {
    y[a] = b[keep[a] - 1];
    for (std::int32_t t = 0; t < a; ++t) y[a] -= L[a * m + t] * y[t];
    y[a] /= L[a * m + a];
  }
  for (std::int32_t a = m - 1; a >= 0; --a) {
    for (std::int32_t t = a + 1; t < m; ++t) y[a] -= L[t * m + a] * y[t];
    y[a] /= L[a * m + a];
  }
  std::vector<double> x(b.size(), 0.0);
  for (std::int32_t a = 0; a < m; ++a) x[keep[a] - 1] = y[a];
  return x;
}

// Installs K^-1 as a new entry of the table in the given storage kind.
std::int32_t install(Job& job, const Inverse& K, StorageKind kind) {
  const std::int32_t e = RELMATNEWENTRY(job);
  RELMATENTRY& ent = job.relmat.entry(e);
  field(ent, kOrder) = K.n;
  field(ent, kInvKind) = kind;
  if (kind == kSparseRows) {
    std::int64_t count = 0;
    for (std::int32_t i = 1; i <= K.n; ++i) count += static_cast<std::int64_t>(K.rows[i].size());
    const std::int64_t key = jobcontrol::TAKEIWORK(job, K.n), cols = jobcontrol::TAKEIWORK(job, count);
    const std::int64_t vals = jobcontrol::TAKERWORK(job, count);
    std::int64_t at = 0;
    for (std::int32_t i = 1; i <= K.n; ++i) {
      job.work.I(key + i - 1) = static_cast<std::int32_t>(at + 1);
      for (const auto& [c, v] : K.rows[i]) {
        job.work.I(cols + at) = c;
        job.work.R(vals + at) = v;
        ++at;
      }
    }
    field(ent, kInvKey) = key;
    field(ent, kInvColumns) = cols;
    field(ent, kInvValues) = vals;
    field(ent, kElements) = count;
  } else if (kind == kDensePacked) {
    const std::int64_t vals = jobcontrol::TAKERWORK(job, static_cast<std::int64_t>(K.n) * (K.n + 1) / 2);
    for (std::int32_t i = 1; i <= K.n; ++i)
      for (std::int32_t j = 1; j <= i; ++j) job.work.R(vals + i * (i - 1) / 2 + j - 1) = element(K, i, j);
    field(ent, kInvValues) = vals;
  } else {
    const std::int64_t vals = jobcontrol::TAKERWORK(job, K.n);
    for (std::int32_t i = 1; i <= K.n; ++i) job.work.R(vals + i - 1) = element(K, i, i);
    field(ent, kInvValues) = vals;
  }
  return e;
}

// The term's block: environment j, level i at i*kDim + j (relationship first) or j*n + i.
std::vector<double> makeBlock(std::int32_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<double> b(static_cast<std::size_t>(n) * kDim);
  for (double& v : b) v = std::uniform_real_distribution<double>(-2.0, 2.0)(rng);
  return b;
}

double cell(const std::vector<double>& b, std::int32_t n, bool relFirst, std::int32_t j, std::int32_t i) {
  return relFirst ? b[static_cast<std::size_t>(i) * kDim + j] : b[static_cast<std::size_t>(j) * n + i];
}

const GRMBETAROOM kAmpleRoom{10'000'000, 10'000'000};

// Every route equals K b from the dense solve in the environments without a specific variance
// (ψ = 0 and -0; all three for rr) and leaves the others and the factor levels alone; the order
// and fill at which the routes switch (110/111 rows; KEY(n) 3999/4000 at n = 1000) are both
// sides. Where the route is the dense one, too few reals for the packed copy is the workspace
// Abort, which tells the routes apart at KEY(n) 3999/4000.
TEST_F(GrmBeta, EveryRouteGivesKTimesTheValues) {
  struct Case {
    const char* what;
    std::int32_t n, before;  // order, off-diagonal elements before row n
    StorageKind kind;
    bool relFirst, reduced, dense;  // dense: the packed copy is made
  };
  const Case cases[] = {
      {"diagonal", 40, 0, kDiagonal, true, false, false},
      {"packed", 60, 0, kDensePacked, false, true, true},
      {"sparse, own order", 110, 300, kSparseRows, true, false, false},
      {"sparse, ordered", 111, 300, kSparseRows, false, false, false},
      {"sparse below the fill", 1000, 2999, kSparseRows, true, true, false},
      {"sparse at the fill", 1000, 3000, kSparseRows, false, false, true},
  };
  const double psi[kEnvs] = {0.5, 0.0, -0.0};
  for (const Case& c : cases) {
    Inverse K = c.kind == kDensePacked ? denseInverse(c.n) : sparseInverse(c.n, c.before, c.n + c.before);
    if (c.kind == kDiagonal)
      for (std::int32_t i = 1; i <= c.n; ++i) K.rows[i] = {K.rows[i].back()};
    const std::int32_t e = install(job, K, c.kind);
    if (c.kind == kSparseRows) {
      EXPECT_EQ(job.work.I(field(job.relmat.entry(e), kInvKey) + c.n - 1), c.n + c.before);
    }
    const std::vector<double> original = makeBlock(c.n, 11);
    std::vector<double> block = original;
    GRMBETA(job, e, block.data(), psi, kEnvs, c.reduced, c.n, kDim, c.relFirst, kAmpleRoom);
    EXPECT_EQ(job.JOBSTATUS, 0) << c.what;
    std::vector<std::int32_t> all(c.n);
    for (std::int32_t i = 0; i < c.n; ++i) all[i] = i + 1;
    for (std::int32_t j = 0; j < kDim; ++j) {
      std::vector<double> b(c.n), got(c.n);
      for (std::int32_t i = 0; i < c.n; ++i) {
        b[i] = cell(original, c.n, c.relFirst, j, i);
        got[i] = cell(block, c.n, c.relFirst, j, i);
      }
      const bool transformed = j < kEnvs && (c.reduced || psi[j] == 0.0);
      const std::vector<double> want = transformed ? denseSolve(K, b, all) : b;
      for (std::int32_t i = 0; i < c.n; ++i) ASSERT_NEAR(got[i], want[i], 1e-10) << c.what << " env " << j << " level " << i;
    }
    // The packed copy needs n(n+1)/2 reals: one fewer is the workspace Abort on the dense route.
    const GRMBETAROOM tight{kAmpleRoom.cells, static_cast<std::int64_t>(c.n) * (c.n + 1) / 2 - 1};
    std::vector<double> again = original;
    GRMBETA(job, e, again.data(), psi, kEnvs, c.reduced, c.n, kDim, c.relFirst, tight);
    EXPECT_EQ(queued("Insufficient space for Working variable cross products"), c.dense) << c.what;
    if (c.dense) {
      EXPECT_EQ(job.JOBSTATUS, kGrmbetaRoomStatus);
      EXPECT_EQ(again, original) << c.what;
    }
    TearDown();
    SetUp();
  }
}

// Too few cells for the sparse elimination is the workspace Abort for small and large orders
// alike, and the block keeps its values; so does a relationship matrix of the wrong order.
TEST_F(GrmBeta, OutOfRoomAndWrongOrderAbortAndKeepTheBlock) {
  struct Case {
    std::int32_t n, before, order;  // order: what the entry says
    GRMBETAROOM room;
    std::vector<std::string> messages;
  };
  const std::string room = "Insufficient space for Working variable cross products";
  const Case cases[] = {
      {50, 120, 50, {60, kAmpleRoom.reals}, {room}},
      {300, 600, 300, {400, kAmpleRoom.reals}, {room}},
      {20, 30, 21, kAmpleRoom, {"GRM size mismatch in E92_RR", "Expected 20 but found 21"}},
  };
  const double psi[kEnvs] = {0.0, 0.3, 0.0};
  for (const Case& c : cases) {
    const std::int32_t e = install(job, sparseInverse(c.n, c.before, 5), kSparseRows);
    field(job.relmat.entry(e), kOrder) = c.order;
    const std::vector<double> original = makeBlock(c.n, 3);
    std::vector<double> block = original;
    GRMBETA(job, e, block.data(), psi, kEnvs, false, c.n, kDim, true, c.room);
    if (c.messages[0] == room) {
      EXPECT_EQ(job.JOBSTATUS, kGrmbetaRoomStatus) << c.n;
    }
    for (const std::string& m : c.messages) EXPECT_TRUE(queued(m)) << c.n << ": " << m;
    EXPECT_EQ(block, original) << c.n;
    TearDown();
    SetUp();
  }
}

// A dense inverse whose row and column 3 are zero: one Error, level 3 gets 0 and the others
// the solve without it; every specific variance non-zero leaves the block alone unchecked.
TEST_F(GrmBeta, SingularDenseLevelAndNothingToDo) {
  const std::int32_t n = 8;
  Inverse K = denseInverse(n);
  for (std::int32_t i = 1; i <= n; ++i)
    for (auto& [c, v] : K.rows[i])
      if (i == 3 || c == 3) v = 0.0;
  const std::int32_t e = install(job, K, kDensePacked);
  const std::vector<double> original = makeBlock(n, 9);
  std::vector<double> block = original;
  const double psi[kEnvs] = {0.0, 1e-300, 0.2};
  GRMBETA(job, e, block.data(), psi, kEnvs, false, n, kDim, false, kAmpleRoom);
  EXPECT_TRUE(queued("Singularities in Dense GRM"));
  const std::vector<double> b(original.begin(), original.begin() + n);
  const std::vector<double> want = denseSolve(K, b, {1, 2, 4, 5, 6, 7, 8});
  for (std::int32_t i = 0; i < n; ++i) EXPECT_NEAR(block[i], want[i], 1e-10) << i;
  EXPECT_TRUE(std::equal(block.begin() + n, block.end(), original.begin() + n));

  field(job.relmat.entry(e), kOrder) = n + 1;  // not even looked at
  const double nonzero[kEnvs] = {0.1, 0.2, 0.3};
  block = original;
  GRMBETA(job, e, block.data(), nonzero, kEnvs, false, n, kDim, false, kAmpleRoom);
  EXPECT_EQ(block, original);
  EXPECT_FALSE(queued("GRM size mismatch in E92_RR"));
}

}  // namespace
}  // namespace korvane::relmat::testing
