// The unit products of the unstructured residual scores: W_o Ci W_o' from the stored lower
// triangle of Ci, one row at a time or in panels of 20, against a plain full-matrix sum; and
// S A S of packed matrices against a plain triple product.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <vector>

#include "reml/usresid.h"

namespace korvane::reml {
namespace {

constexpr int kEq = 131;  // equations 1..131; NEXTEQN2 = 130, so column 131 takes no part

struct Case {
  const char* name;
  std::vector<std::vector<int>> columns;  // per design row its columns after the response
};

TEST(UsResidUnitProducts, RowsAndPanelsAgreeWithAFullSum) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // Ci: symmetric, held as the packed lower dense block; equation 50 has a zero diagonal.
  std::vector<double> full(kEq * kEq), packed(kEq * (kEq + 1) / 2);
  for (int i = 1; i <= kEq; ++i)
    for (int j = 1; j <= i; ++j) {
      const double v = i == j ? (i == 50 ? 0.0 : 2.0 + u(gen)) : u(gen);
      full[(i - 1) * kEq + j - 1] = full[(j - 1) * kEq + i - 1] = v;
      packed[i * (i - 1) / 2 + j - 1] = v;
    }
  auto range = [](int from, int to) {
    std::vector<int> c;
    for (int k = from; k <= to; ++k) c.push_back(k);
    return c;
  };
  const Case cases[] = {
      {"two active equations, one at a time", {{2, 3}}},
      {"99 one at a time", {range(2, 100)}},
      {"exactly 100: five panels", {range(2, 101)}},
      {"130 less the zero diagonal: 9 single rows then panels", {range(2, 121), range(10, 131)}},
      {"three traits, one row sparse", {range(2, 80), {5, 90, 131}, range(40, 131)}},
  };
  for (const Case& c : cases) {
    FITSTATE fit;
    fit.eq.DENSETRI = packed.data();
    fit.eq.NDENSE = kEq - 1;
    fit.eq.NEXTEQN2 = kEq - 1;
    model::DESIGNSTORE design;
    design.DESIGNPTR.push_back(1);  // 1-based positions, as the design store holds them
    std::vector<std::int64_t> rows;
    std::vector<std::vector<double>> z;  // per row its values by equation
    for (const auto& cols : c.columns) {
      z.emplace_back(kEq + 1, 0.0);
      design.DESIGNCOL.push_back(1);  // the response
      design.DESIGNVAL.push_back(7.0);
      for (int col : cols) {
        const double v = u(gen);
        design.DESIGNCOL.push_back(col);
        design.DESIGNVAL.push_back(v);
        z.back()[col] += v;
      }
      design.DESIGNPTR.push_back(static_cast<std::int64_t>(design.DESIGNCOL.size()) + 1);
      rows.push_back(static_cast<std::int64_t>(rows.size()) + 1);
    }
    USUNITPRODUCTS products(fit, design);
    std::vector<double> A;
    products.form(rows, A);
    const int mo = static_cast<int>(rows.size());
    ASSERT_EQ(A.size(), static_cast<std::size_t>(mo * mo)) << c.name;
    for (int a = 0; a < mo; ++a)
      for (int b = 0; b < mo; ++b) {
        double ref = 0.0;
        for (int e = 2; e < kEq; ++e)
          for (int f = 2; f < kEq; ++f)
            if (e != 50 && f != 50) ref += z[a][e] * full[(e - 1) * kEq + f - 1] * z[b][f];
        EXPECT_NEAR(A[b * mo + a], ref, 1e-10 * (1.0 + std::abs(ref))) << c.name << ' ' << a << ' ' << b;
      }
  }
}

// Equations 1 (response) and 2 dense, 3 and 4 sparse, held as stored lower rows. One design
// row over equations 2, 3 and 4: with row 4 lacking column 3, its element counts as 0 in
// A = z' Ci z and the missing-column trace names it.
TEST(UsResidUnitProducts, ActiveColumnMissingFromAStoredRowIsTraced) {
  struct MissingCase {
    const char* name;
    bool rowFourHoldsThree;
    double A;          // z' Ci z by hand, z = (1, 2, 3) on equations 2..4
    const char* trace;
  };
  // Ci(2,2) = 4, (3,2) = 1, (3,3) = 5, (4,2) = 0.5, (4,3) = 2 (when held), (4,4) = 6.
  const MissingCase cases[] = {
      {"complete rows", true, 4 + 2 * 1 * 2 + 5 * 4 + 2 * 0.5 * 3 + 2 * 2 * 6 + 6 * 9, ""},
      {"row 4 lacks column 3", false, 4 + 2 * 1 * 2 + 5 * 4 + 2 * 0.5 * 3 + 6 * 9,
       "E72_720 Ci[4, 3] not present calculating Rscore\n"},
  };
  for (const MissingCase& c : cases) {
    double dense[3] = {1.0, 0.0, 4.0};
    std::vector<double> values = {0.0, 1.0, 5.0, 0.0, 0.5};
    std::vector<std::int32_t> columns = {1, 2, 3, 1, 2};
    if (c.rowFourHoldsThree) {
      values.push_back(2.0);
      columns.push_back(3);
    }
    values.push_back(6.0);
    columns.push_back(4);
    std::vector<std::int32_t> iw(2 * values.size(), 0);
    for (std::size_t k = 0; k < columns.size(); ++k) iw[2 * k + 1] = columns[k];
    FITSTATE fit;
    fit.eq.DENSETRI = dense;
    fit.eq.NDENSE = 2;
    fit.eq.NEXTEQN2 = fit.eq.NEXTEQN = 4;
    fit.eq.pool.a = values.data();
    fit.eq.pool.iw = iw.data();
    fit.DINV = {1.0, 1.0, 1.0, 1.0};
    fit.rows.CIROWPTR = {0, 0, 0, 3, static_cast<std::int64_t>(values.size())};
    solver::DESIGNSTORE design;
    design.DESIGNPTR = {1, 5};
    design.DESIGNCOL = {1, 2, 3, 4};
    design.DESIGNVAL = {7.0, 1.0, 2.0, 3.0};
    std::ostringstream trace;
    USUNITPRODUCTS products(fit, design, &trace);
    std::vector<double> A;
    products.form({1}, A);
    ASSERT_EQ(A.size(), 1u) << c.name;
    EXPECT_NEAR(A[0], c.A, 1e-12) << c.name;
    EXPECT_EQ(trace.str(), c.trace) << c.name;
  }
}

TEST(UsResidUnitProducts, DenseBlockUpdateInPlace) {
  const int n = 3;
  const double S[6] = {2.0, -0.5, 1.5, 0.3, 0.2, 1.1};
  double A[6] = {1.0, 0.4, 3.0, -0.7, 0.6, 2.2};
  auto el = [](const double* M, int i, int j) {
    if (j > i) std::swap(i, j);
    return M[i * (i + 1) / 2 + j];
  };
  double ref[3][3] = {};
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k)
        for (int l = 0; l < n; ++l) ref[i][j] += el(S, i, k) * el(A, k, l) * el(S, l, j);
  std::vector<double> work(3 * n * n);
  DENSEBLOCKUPD(A, S, A, n, work.data());
  for (int i = 0; i < n; ++i)
    for (int j = 0; j <= i; ++j) EXPECT_NEAR(A[i * (i + 1) / 2 + j], ref[i][j], 1e-12) << i << j;
}

}  // namespace
}  // namespace korvane::reml
