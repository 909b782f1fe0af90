// Legendre bases: the worked table, closed-form polynomials of higher degree, and the
// degree read from the term's name.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "model/polynomials.h"

namespace {

using korvane::Job;
using namespace korvane::model;

std::string ksxPath() {
  return (std::filesystem::temp_directory_path() / "korvane_poly_test.ksx").string();
}

std::vector<double> basis(int k, const std::vector<double>& u) {
  Job job;
  korvane::jobcontrol::OPENCHANNEL(job, 12, ksxPath(), false);
  const int ncol = POLYCOLUMNS(k) + 1;
  std::vector<double> t(u.size() * ncol);
  ORTHOCOLUMNS(job, t.data(), u.size(), ncol, k, u.data());
  return t;
}

TEST(Legendre, WorkedTableForValues1To5) {
  const std::vector<double> u{1, 2, 3, 4, 5};
  const double pol2[5][3] = {{0.707107, -1.224745, 1.581139},
                             {0.707107, -0.612372, -0.197642},
                             {0.707107, 0.0, -0.790569},
                             {0.707107, 0.612372, -0.197642},
                             {0.707107, 1.224745, 1.581139}};
  const double polm3col3[5] = {-1.870829, 0.818488, 0.0, -0.818488, 1.870829};
  const auto t2 = basis(2, u);
  const auto tm3 = basis(-3, u);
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
  const Case cases[] = {
      {"pol(x)", true, 1},      {"pol(x,1)", true, 1},    {"leg(x,2)", true, 2},
      {"pol(x,12)", true, 12},  {"pol(x,-1)", true, -1},  {"pol(age,-3)", true, -3},
      {"pol(x,0)", false, 0},   {"pol(x,)", false, 0},    {"pol(x,a)", false, 0},
      {"pol(x,2a)", false, 0},
  };
  for (const Case& c : cases) {
    int k = 0;
    EXPECT_EQ(POLYDEGREE(c.name, k), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(k, c.k) << c.name;
    }
  }
  EXPECT_EQ(POLYCOLUMNS(12), 13);
  EXPECT_EQ(POLYCOLUMNS(-1), 1);
}

TEST(Legendre, LongRowsContinueInTheSameLayout) {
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
