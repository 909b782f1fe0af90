// Rows of the structure row generator and of direct products, compared with the dense
// matrices they describe.
#include <cmath>

#include "support.h"

using namespace vstest;
using korvane::model::StrucWord;
using korvane::varstruct::E61GetARow;
using korvane::varstruct::KRONDERIVROW;
using korvane::varstruct::KRONROW;
using korvane::varstruct::PARDERIV;

namespace {

// A value store of 60 positions with V(k) = 0.01 k + 1 unless set.
std::vector<double> makeStore() {
  // Positions are counted from 1 in descriptors, so V(k) is v[k - 1]. The values all differ, for
  // example V(20) = 1.2 and V(21) = 1.21, so reading a neighbouring position changes the result.
  std::vector<double> v(60);
  for (int k = 1; k <= 60; ++k) v[k - 1] = 0.01 * k + 1.0;
  return v;
}

Dense toeplitzDense(int n, double rho) {
  Dense m(n);
  for (int i = 1; i <= n; ++i)
    for (int j = 1; j <= n; ++j) m(i, j) = std::pow(rho, std::abs(i - j));
  return m;
}

}  // namespace

// Each plain code against the matrix it stands for, built directly from the store.
TEST(RowGenerator, PlainCodesGiveTheirMatrices) {
  TestJob t;
  auto V = makeStore();
  auto at = [&](int k) { return V[k - 1]; };
  const int n = 4;
  struct Case {
    const char* name;
    ROWDESC d;
    std::function<double(int, int)> entry;
  };
  // A descriptor is {CODE, W2, W3}. W3 is mostly the position of the first value, but names the
  // level or pair for codes 18 and 19. For the Toeplitz and tridiagonal codes a positive W2 is the
  // position of a common scale, and a negative one puts the scale of level i at -W2 + i, except
  // that -1 and -2 mean unscaled for the Toeplitz code. For the uniform code W2 is just a flag,
  // and its scales follow the two values at W3. The diagonal code gives the same matrix whatever
  // stands in W2, here 3.
  const Case cases[] = {
      {"identity unscaled", {0, 0, 30}, [](int i, int j) { return i == j ? 1.0 : 0.0; }},
      {"identity scaled", {0, 7, 30}, [&](int i, int j) { return i == j ? at(7) : 0.0; }},
      {"toeplitz scaled",
       {1, 5, 20},
       [&](int i, int j) { return at(5) * at(20 + std::abs(i - j)); }},
      {"toeplitz W2=-1 unscaled",
       {1, -1, 20},
       [&](int i, int j) { return at(20 + std::abs(i - j)); }},
      {"toeplitz W2=-2 unscaled",
       {1, -2, 20},
       [&](int i, int j) { return at(20 + std::abs(i - j)); }},
      {"toeplitz heterogeneous",
       {1, -3, 20},
       [&](int i, int j) { return at(20 + std::abs(i - j)) * at(3 + i) * at(3 + j); }},
      {"tridiagonal scaled",
       {2, 9, 40},
       [&](int i, int j) {
         // Three stored values describe the whole matrix: V(40) for the two corners, V(41) beside
         // the diagonal and V(42) for the interior diagonal. At n = 4 the corners are (1, 1) and
         // (4, 4).
         if (std::abs(i - j) > 1) return 0.0;
         if (i != j) return at(9) * at(41);
         return at(9) * ((i == 1 || i == n) ? at(40) : at(42));
       }},
      {"tridiagonal heterogeneous",
       {3, -10, 40},
       [&](int i, int j) {
         if (std::abs(i - j) > 1) return 0.0;
         // With W2 = -10 the scales of levels 1 to 4 are V(11) to V(14), and an element takes the
         // product of its row and column scales.
         const double h = at(10 + i) * at(10 + j);
         if (i != j) return h * at(41);
         return h * ((i == 1 || i == n) ? at(40) : at(42));
       }},
      {"uniform", {5, 0, 30}, [&](int i, int j) { return i == j ? at(31) : at(30); }},
      {"uniform common scale",
       {5, 1, 30},
       [&](int i, int j) { return (i == j ? at(31) : at(30)) * at(32); }},
      {"uniform per-level scale",
       {5, -1, 30},
       [&](int i, int j) { return (i == j ? at(31) : at(30)) * at(31 + i) * at(31 + j); }},
      {"diagonal", {8, 3, 12}, [&](int i, int j) { return i == j ? at(11 + i) : 0.0; }},
      {"packed",
       {9, 0, 15},
       [&](int i, int j) {
         // The store holds the lower triangle, so max and min fold (2, 3) onto (3, 2), which is
         // read at 14 + 3 + 2 = 19.
         return at(14 + std::max(i, j) * (std::max(i, j) - 1) / 2 + std::min(i, j));
       }},
      {"unit diagonal", {18, 0, 3}, [](int i, int j) { return i == 3 && j == 3 ? 1.0 : 0.0; }},
      {"unit pair",
       {19, 0, 203},
       [](int i, int j) { return (i == 2 && j == 3) || (i == 3 && j == 2) ? 1.0 : 0.0; }},
      {"unit pair on the diagonal",
       {19, 0, 404},
       [](int i, int j) { return i == 4 && j == 4 ? 1.0 : 0.0; }},
  };
  for (const Case& c : cases) {
    // denseFromRows also checks that a row lists its columns in ascending order within 1..n.
    // Elements a row leaves out stay zero, so the zeros of the sparse codes are compared too.
    Dense got = denseFromRows(t.job, V.data(), n, c.d);
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j)
        EXPECT_DOUBLE_EQ(got(i, j), c.entry(i, j)) << c.name << " (" << i << "," << j << ")";
  }
}

TEST(RowGenerator, TridiagonalOfOrderTwoAndOne) {
  TestJob t;
  auto V = makeStore();
  std::vector<double> vals(2);
  std::vector<std::int32_t> cols(2);
  std::int32_t count = 0;
  // At order two both rows are corners, so the interior value V(42) must not appear. Columns
  // ascend, which puts the diagonal first in row 1 and second in row 2; vals[2 - row] is then the
  // off-diagonal value.
  for (int row = 1; row <= 2; ++row) {
    E61GetARow(t.job, V.data(), row, 2, vals.data(), cols.data(), count, {2, 0, 40}, 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(cols[0], 1);
    EXPECT_EQ(cols[1], 2);
    EXPECT_DOUBLE_EQ(vals[row - 1], V[39]);  // the corner value on the diagonal
    EXPECT_DOUBLE_EQ(vals[2 - row], V[40]);
  }
  // At order one the row has no neighbour, and the single element is still the corner value, not
  // the interior one.
  E61GetARow(t.job, V.data(), 1, 1, vals.data(), cols.data(), count, {2, 0, 40}, 0);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(cols[0], 1);
  EXPECT_DOUBLE_EQ(vals[0], V[39]);
}

// The closed-form AR(1) inverse rows (corner, off-diagonal, interior values) give the
// inverse of the Toeplitz matrix that LAPACK computes.
TEST(RowGenerator, ToeplitzAndTridiagonalAreInverses) {
  TestJob t;
  // Order 2 has no interior row, order 3 has one and order 7 has several, so the three stored
  // inverse values are tested with and without the interior one.
  for (int n : {2, 3, 7}) {
    const double rho = -0.63;
    std::vector<double> V(3 + n);
    // For rho = -0.63, q = 0.6031, giving about 1.6581 for a corner, 1.0446 beside the diagonal
    // and 2.3162 inside. Row 1 of the inverse times column 1 of R is (1 - rho * rho) / q = 1. The
    // inverse values take positions 1 to 3 and the powers of rho start at 4, which is why the
    // descriptors below have W3 = 1 and 4.
    const double q = 1.0 - rho * rho;
    V[0] = 1.0 / q;
    V[1] = -rho / q;
    V[2] = (1.0 + rho * rho) / q;
    for (int k = 0; k < n; ++k) V[3 + k] = std::pow(rho, k);
    Dense R = denseFromRows(t.job, V.data(), n, {1, 0, 4});
    Dense Ri = denseFromRows(t.job, V.data(), n, {2, 0, 1});
    EXPECT_LT(relDiff(R, toeplitzDense(n, rho)), 1e-15);
    EXPECT_LT(relDiff(Ri, lapackInverse(R).inv), 1e-12) << n;
  }
}

TEST(RowGenerator, RowsWithoutMatrixKeepTheCallersRow) {
  TestJob t;
  auto V = makeStore();
  // The value -7 and the count of 3 are markers: they differ from what a generated row would
  // leave, so a write to the first element or the count shows.
  std::vector<double> vals(4, -7.0);
  std::vector<std::int32_t> cols(4, -7);
  const ROWDESC noRow[] = {{4, 0, 1},     {6, 0, 1},   {7, 0, 1},    {99, 0, 1},
                           {7001, -1, 0}, {154, 0, 1}, {28, 0, 203}, {42, 1, 2}};
  for (const ROWDESC& d : noRow) {
    std::int32_t count = 3;
    E61GetARow(t.job, V.data(), 2, 4, vals.data(), cols.data(), count, d, 0);
    EXPECT_EQ(count, 3) << d.CODE;
    EXPECT_EQ(vals[0], -7.0);
    EXPECT_EQ(cols[0], -7);
  }
  // Codes 154, 28 and 42 are reported on unit 13 with their descriptor words, while code 99 passes
  // silently. The spacing is part of the comparison.
  const std::string ksl = t.unitText(13);
  EXPECT_NE(ksl.find("E61GetARow Undefined        154         0         1\n"), std::string::npos);
  EXPECT_NE(ksl.find("E61GetARow Undefined         28         0       203\n"), std::string::npos);
  EXPECT_NE(ksl.find("E61GetARow Undefined         42         1         2\n"), std::string::npos);
  EXPECT_EQ(ksl.find("E61GetARow Undefined         99"), std::string::npos);
}

TEST(RowGenerator, UniformRowsOneToThreeAreListed) {
  TestJob t;
  std::vector<double> V = {0.25, 1.0, 2.0};
  std::vector<double> vals(5);
  std::vector<std::int32_t> cols(5);
  std::int32_t count = 0;
  // All five rows are generated, but just rows 1 to 3 are listed, and those with their first four
  // columns. W2 = 0 leaves the third value 2.0 unused; as a common scale it would turn the listed
  // diagonal into 2.0000.
  for (int row = 1; row <= 5; ++row)
    E61GetARow(t.job, V.data(), row, 5, vals.data(), cols.data(), count, {5, 0, 1}, 0);
  const std::string ksl = t.unitText(13);
  EXPECT_EQ(ksl,
            "e61 coru     1.0000    0.2500    0.2500    0.2500\n"
            "e61 coru     0.2500    1.0000    0.2500    0.2500\n"
            "e61 coru     0.2500    0.2500    1.0000    0.2500\n");
}

// Pair codes of large matrices keep (i, j) apart from (i + 1, j - 100).
TEST(RowGenerator, UnitPairOfOrderAboveNinetyNine) {
  TestJob t;
  const int n = 150;
  // With the plain code 100 i + j, the pairs (120, 105) and (121, 5) would both give 12105, so
  // PAIRCODE also takes the order n. At order 99 it still gives the plain form, 203 for (2, 3).
  const ROWDESC d{19, 0, korvane::varstruct::PAIRCODE(120, 105, n)};
  std::vector<double> vals(n);
  std::vector<std::int32_t> cols(n);
  for (int row : {1, 105, 120}) {
    std::int32_t count = 0;
    // A unit pair reads no stored values, so the store may be null. The pair is symmetric: row 120
    // has its 1 in column 105 and row 105 in column 120.
    E61GetARow(t.job, nullptr, row, n, vals.data(), cols.data(), count, d, 0);
    if (row == 1) {
      EXPECT_EQ(count, 0);
    } else {
      ASSERT_EQ(count, 1);
      EXPECT_EQ(cols[0], row == 120 ? 105 : 120);
    }
  }
  EXPECT_EQ(korvane::varstruct::PAIRCODE(2, 3, 99), 203);
}

namespace {

// Three records of a direct product over one store: a packed 2 x 2 inverse, a tridiagonal
// 3 x 3 inverse and a diagonal 2 x 2 inverse.
struct Product {
  // The tridiagonal values are in the order corner, off-diagonal, interior. The records below
  // point at these places through W3 = 1, 4 and 7, so inserting a value in front means changing
  // them.
  std::vector<double> V = {4.0, -1.5, 3.0,  // packed 2 x 2 at 1
                           1.6, -0.9, 2.2,  // tridiagonal values at 4
                           0.5, 2.5};       // diagonal at 7
  STRUCREC recs[3];
  Product() {
    recs[0].word(StrucWord::kDimension) = 2;
    recs[0].B = {9, 0, 1};
    recs[1].word(StrucWord::kDimension) = 3;
    recs[1].B = {2, 0, 4};
    recs[2].word(StrucWord::kDimension) = 2;
    recs[2].B = {8, 0, 7};
  }
};

Dense productDense(Job& job, const double* V, const STRUCREC* recs, int NC) {
  int N = 1;
  for (int c = 0; c < NC; ++c) N *= recs[c].word(StrucWord::kDimension);
  Dense m(N);
  // The order of the product bounds the length of a row, so both the result arrays and the work
  // arrays get N elements.
  std::vector<double> vals(N), wv(N);
  std::vector<std::int32_t> cols(N), wc(N);
  for (int row = 1; row <= N; ++row) {
    std::int32_t count = -1;
    KRONROW(job, row, V, recs, NC, vals.data(), cols.data(), count, wv.data(), wc.data());
    for (int k = 0; k < count; ++k) {
      if (k > 0) {
        // Strictly ascending columns also exclude duplicates, which the assignment below would
        // otherwise hide by overwriting.
        EXPECT_LT(cols[k - 1], cols[k]);
      }
      m(row, cols[k]) = vals[k];
    }
  }
  return m;
}

}  // namespace

TEST(DirectProductRows, RowsOfTwoAndThreeComponents) {
  TestJob t;
  Product p;
  Dense a = denseFromRows(t.job, p.V.data(), 2, p.recs[0].B);
  Dense b = denseFromRows(t.job, p.V.data(), 3, p.recs[1].B);
  Dense c = denseFromRows(t.job, p.V.data(), 2, p.recs[2].B);
  // One component must be passed through unchanged, hence the exact zero; two or more are
  // multiplied and may differ by rounding.
  EXPECT_EQ(relDiff(productDense(t.job, p.V.data(), p.recs, 1), a), 0.0);
  EXPECT_LT(relDiff(productDense(t.job, p.V.data(), p.recs, 2), kron(a, b)), 1e-15);
  EXPECT_LT(relDiff(productDense(t.job, p.V.data(), p.recs, 3), kron(kron(a, b), c)), 1e-15);

  // Row 1 of the 2 x 3 product: columns 1, 2, 4, 5 = a11 b11, a11 b12, a12 b11, a12 b12.
  std::vector<double> vals(6), wv(6);
  std::vector<std::int32_t> cols(6), wc(6);
  std::int32_t count = 0;
  KRONROW(t.job, 1, p.V.data(), p.recs, 2, vals.data(), cols.data(), count, wv.data(), wc.data());
  ASSERT_EQ(count, 4);
  EXPECT_EQ(std::vector<std::int32_t>(cols.begin(), cols.begin() + 4),
            (std::vector<std::int32_t>{1, 2, 4, 5}));
  // Column 4 is level 2 of the first component with level 1 of the second, (2 - 1) * 3 + 1, and
  // its value is -1.5 * 1.6 = -2.4.
  EXPECT_DOUBLE_EQ(vals[2], a(1, 2) * b(1, 1));
  KRONROW(t.job, 2, p.V.data(), p.recs, 2, vals.data(), cols.data(), count, wv.data(), wc.data());
  // Row 2 is level 1 with level 2, an interior row of the tridiagonal component: three elements
  // times two gives six.
  EXPECT_EQ(count, 6);
}

// With dimensions 2, 2, 2 the last component varies fastest: row 5 is (2, 1, 1) and row 2
// is (1, 1, 2); unit-diagonal components show which row of each was read.
TEST(DirectProductRows, LastComponentVariesFastest) {
  TestJob t;
  STRUCREC recs[3];
  for (auto& r : recs) {
    r.word(StrucWord::kDimension) = 2;
    r.B = {18, 0, 0};
  }
  std::vector<double> vals(8), wv(8);
  std::vector<std::int32_t> cols(8), wc(8);
  const struct {
    int row;
    int diagRows[3];
  } cases[] = {{5, {2, 1, 1}}, {2, {1, 1, 2}}, {8, {2, 2, 2}}};
  for (const auto& c : cases) {
    // Code 18 has its single 1 at level W3, so the product row is non-empty just when all three
    // components are read at these levels. For row 5, 4 * (2 - 1) + 2 * (1 - 1) + 1 = 5.
    for (int k = 0; k < 3; ++k) recs[k].B.W3 = c.diagRows[k];
    std::int32_t count = 0;
    KRONROW(t.job, c.row, nullptr, recs, 3, vals.data(), cols.data(), count, wv.data(), wc.data());
    ASSERT_EQ(count, 1) << c.row;
    EXPECT_EQ(cols[0], c.row);
    // A different row of the last component empties the whole row.
    recs[2].B.W3 = 3 - c.diagRows[2];
    KRONROW(t.job, c.row, nullptr, recs, 3, vals.data(), cols.data(), count, wv.data(), wc.data());
    EXPECT_EQ(count, 0);
  }
}

// The owner of a derivative is read through B' with the selector of its trailing variance.
TEST(DirectProductRows, DerivativeRowReplacesTheOwner) {
  TestJob t;
  Product p;
  // Component 2 becomes a heterogeneous AR inverse owning parameters 5..8 (rho, three
  // variances, word 5 = 3); h_i at V(8 + i) after extending the store.
  p.V.insert(p.V.end(), {0.9, 1.1, 1.3});
  p.recs[1].word(StrucWord::kNParameters) = 4;
  p.recs[1].word(StrucWord::kFirstParameter) = 5;
  p.recs[1].word(StrucWord::kVariant) = 3;
  // Indexed by parameter number, with entry 0 unused; 9 elements reach parameter 8.
  std::vector<PARDERIV> pd(9);
  for (int q = 5; q <= 8; ++q) pd[q].B = {3, -8, 4};
  for (int q : {5, 6, 8}) {
    // The selector is the parameter's distance from the owner's first one: 0 for rho and 1 to 3
    // for the variances. The four descriptors are equal, so the selector alone tells the
    // derivatives apart.
    const int sel = q - 5;
    Dense owner = denseFromRows(t.job, p.V.data(), 3, pd[q].B, sel);
    Dense a = denseFromRows(t.job, p.V.data(), 2, p.recs[0].B);
    // Just the owner's factor changes; the first component still enters through its own B.
    Dense expect = kron(a, owner);
    Dense got(6);
    std::vector<double> vals(6), wv(6);
    std::vector<std::int32_t> cols(6), wc(6);
    for (int row = 1; row <= 6; ++row) {
      std::int32_t count = 0;
      KRONDERIVROW(t.job, row, p.V.data(), p.recs, 2, vals.data(), cols.data(), count, wv.data(),
                   wc.data(), pd.data(), q, 2);
      for (int k = 0; k < count; ++k) got(row, cols[k]) = vals[k];
    }
    EXPECT_LT(relDiff(got, expect), 1e-15) << q;
    if (q == 6) {  // the first variance: only rows/columns of level 1 (and its neighbour)
      EXPECT_EQ(owner(3, 3), 0.0);
      EXPECT_NE(owner(1, 1), 0.0);
    }
  }
}
