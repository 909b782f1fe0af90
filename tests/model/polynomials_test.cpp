// Legendre bases: the worked table, closed-form polynomials of higher degree, and the
// degree read from the term's name.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/tempdir.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "model/polynomials.h"

using korvane::datainput::VarWord;

namespace {

using korvane::Job;
using namespace korvane::model;

std::string ksxPath() {
  return (korvane_test::processTempDir() / "korvane_poly_test.ksx").string();
}

// Returns the table row by row, each row holding the value of u and then its polynomials. Degree 2
// gives 3 + 1 = 4 columns. The table is also written to the file at ksxPath, which a later test
// reads after this job has ended.
std::vector<double> basis(int k, const std::vector<double>& u) {
  Job job;
  korvane::jobcontrol::OPENCHANNEL(job, korvane::kKsx, ksxPath(), false);
  const int ncol = POLYCOLUMNS(k) + 1;
  std::vector<double> t(u.size() * ncol);
  ORTHOCOLUMNS(job, t.data(), u.size(), ncol, k, u.data());
  return t;
}

TEST(Legendre, WorkedTableForValues1To5) {
  const std::vector<double> u{1, 2, 3, 4, 5};
  // The range 1 to 5 is mapped to -1 to 1, and each Legendre polynomial is scaled by sqrt((2p + 1)
  // / 2). For u = 2, x = -0.5 and P2 = -0.125, so the last column is 1.581139 * -0.125 =
  // -0.197642.
  const double pol2[5][3] = {{0.707107, -1.224745, 1.581139},
                             {0.707107, -0.612372, -0.197642},
                             {0.707107, 0.0, -0.790569},
                             {0.707107, 0.612372, -0.197642},
                             {0.707107, 1.224745, 1.581139}};
  const double polm3col3[5] = {-1.870829, 0.818488, 0.0, -0.818488, 1.870829};
  const auto t2 = basis(2, u);
  const auto tm3 = basis(-3, u);
  // Both tables are four columns wide: a negative degree drops the constant, so -3 also leaves
  // three polynomials. Its first two therefore match columns 2 and 3 of the degree 2 table, one
  // place further left.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(t2[i * 4], u[i]);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(t2[i * 4 + 1 + c], pol2[i][c], 1e-6);
    // pol(x,-3): sqrt(1.5) P1, sqrt(2.5) P2, sqrt(3.5) P3.
    EXPECT_NEAR(tm3[i * 4 + 1], t2[i * 4 + 2], 1e-12);
    EXPECT_NEAR(tm3[i * 4 + 2], t2[i * 4 + 3], 1e-12);
    EXPECT_NEAR(tm3[i * 4 + 3], polm3col3[i], 1e-6);
  }
}

TEST(Legendre, HigherDegreesMatchClosedForms) {
  const std::vector<double> u{-3, -1.5, 0.25, 2, 4.5, 7};  // mapped by (u - 2) / 5
  const auto t = basis(5, u);
  for (std::size_t i = 0; i < u.size(); ++i) {
    const double x = (u[i] - 2.0) / 5.0;
    const double P[6] = {1,
                         x,
                         (3 * x * x - 1) / 2,
                         (5 * x * x * x - 3 * x) / 2,
                         (35 * std::pow(x, 4) - 30 * x * x + 3) / 8,
                         (63 * std::pow(x, 5) - 70 * std::pow(x, 3) + 15 * x) / 8};
    // The row step is 7: the value itself and the polynomials of degree 0 to 5.
    for (int p = 0; p <= 5; ++p)
      EXPECT_NEAR(t[i * 7 + 1 + p], P[p] * std::sqrt((2 * p + 1) / 2.0), 1e-12) << i << ' ' << p;
  }
}

TEST(Legendre, DegreeFromTheName) {
  struct Case {
    const char* name;
    bool ok;
    int k;
  };
  // Without an argument the degree is 1. Zero, an empty argument, letters and trailing characters
  // after the digits are all refused.
  const Case cases[] = {
      {"pol(x)", true, 1},      {"pol(x,1)", true, 1},    {"leg(x,2)", true, 2},
      {"pol(x,12)", true, 12},  {"pol(x,-1)", true, -1},  {"pol(age,-3)", true, -3},
      {"pol(x,0)", false, 0},   {"pol(x,)", false, 0},    {"pol(x,a)", false, 0},
      {"pol(x,2a)", false, 0},
  };
  for (const Case& c : cases) {
    int k = 0;
    EXPECT_EQ(POLYDEGREE(c.name, k), c.ok) << c.name;
    // The degree is compared only after a successful parse; what k holds after a refusal is left
    // open.
    if (c.ok) {
      EXPECT_EQ(k, c.k) << c.name;
    }
  }
  // Degree 12 counts the constant, degree -1 has the linear column alone.
  EXPECT_EQ(POLYCOLUMNS(12), 13);
  EXPECT_EQ(POLYCOLUMNS(-1), 1);
}

TEST(Legendre, LongRowsContinueInTheSameLayout) {
  // The returned table is not needed, only the text written for it. The first row, for u = 0, has
  // 13 polynomials and so takes two lines.
  basis(12, {0, 1});
  std::ifstream in(ksxPath());
  std::string l1, l2;
  std::getline(in, l1);
  std::getline(in, l2);
  EXPECT_EQ(l1.size(), 10u + 8 * 9);  // value, then eight values of nine characters
  EXPECT_EQ(l2.size(), 10u + 4 * 9);  // the ninth value again ten wide, then four
  EXPECT_EQ(l1.substr(0, 10), "     0.000");
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Polynomial terms formed from the data of a job.

#include "jobcontrol/constants.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/workspace.h"
#include "model/deps.h"

namespace {

// The test framework builds a new fixture for each test, so messages, variables and workspace use
// start afresh. SetUp has to run before term, which refers to x by its index.
struct PolyJob : ::testing::Test {
  Job job;
  std::int32_t x = 0;
  void SetUp() override {
    ASSERT_TRUE(korvane::jobcontrol::ALLOCATEWORKSPACE(job.work, 10000));
    korvane::jobcontrol::OPENCHANNEL(job, korvane::kKsx, ksxPath(), false);
    job.PHASECODE = 30000;
    x = APPENDVAR(job, 0, 1, 1, 0, 0.0f, "x");
  }
  void data(const std::vector<float>& values) {
    job.data.NFIELDS = job.data.DATAROWS = 1;
    job.data.NRECORDS = static_cast<std::int32_t>(values.size());
    job.data.DATAARRAY = values;
  }
  // The entry starts with one level; FORMPOLY puts in the number of polynomial columns.
  std::int32_t term(const std::string& name) { return APPENDVAR(job, 7, 1, 1, x, 0.0f, name); }
};

TEST_F(PolyJob, LegendreTableFromData) {
  // Seven records hold five distinct values. The table has one row per distinct value in ascending
  // order, and the map sends each record to its row, with 0 for the missing one.
  data({5, 1, korvane::MISSINGVALUE, 3, 2, 4, 1});
  const std::int32_t e = term("leg(x,2)");
  FORMPOLY(job, e);
  ASSERT_EQ(job.JOBSTATUS, 0);
  EXPECT_EQ(VLEVELS(job, e), 3);
  // P is the position of the table: the number of rows at P, then rows of four from P + 1, with
  // the position of the record map at P - 1.
  const std::int64_t P = VWORD(job, e, VarWord::kMissing);
  EXPECT_EQ(job.work.R(P), 5.0);
  const double* row1 = job.work.RPTR(P + 1);  // value 1
  EXPECT_EQ(row1[0], 1.0);
  EXPECT_NEAR(row1[1], 0.707107, 1e-6);
  EXPECT_NEAR(row1[2], -1.224745, 1e-6);
  EXPECT_NEAR(row1[3], 1.581139, 1e-6);
  const auto map = static_cast<std::int64_t>(job.work.R(P - 1));
  EXPECT_EQ(std::vector<std::int32_t>(job.work.IPTR(map), job.work.IPTR(map) + 7),
            (std::vector<std::int32_t>{5, 1, 0, 3, 2, 4, 1}));
  // Five rows of four end at P + 20, so P + 21 is one past the table.
  EXPECT_EQ(job.work.RWUSED, P + 1 + 5 * 4);
}

TEST_F(PolyJob, TwelfthDegreeAndBadDegrees) {
  data({1, 2, 3});
  const std::int32_t e = term("pol(x,12)");
  FORMPOLY(job, e);
  EXPECT_EQ(job.JOBSTATUS, 0);
  EXPECT_EQ(VLEVELS(job, e), 13);
  // Degree 12 was accepted from three distinct values without a message, so the refusal of degree
  // 0 is the first text. No table is formed, and the position word stays 0.
  const std::int32_t bad = term("pol(x,0)");
  FORMPOLY(job, bad);
  EXPECT_EQ(job.messages.MSGTEXT[0], "Failed to parse pol(x,0)");
  EXPECT_EQ(VWORD(job, bad, VarWord::kMissing), 0);
}

TEST_F(PolyJob, SingleDistinctValueAborts) {
  // The missing value does not count as a second value. With one distinct value the range is zero,
  // and the mapping to -1 to 1 would divide by zero.
  data({2, 2, korvane::MISSINGVALUE});
  const std::int32_t e = term("pol(x,2)");
  FORMPOLY(job, e);
  EXPECT_EQ(job.messages.MSGTEXT[0], "x has a single value: cannot form pol(x,2)");
  EXPECT_EQ(job.messages.MSGSEVERITY[0], korvane::jobcontrol::kAbort);
  EXPECT_EQ(VWORD(job, e, VarWord::kMissing), 0);
}

}  // namespace
