// The normal probability plot: which residuals take part, the plotting positions and the
// thinning of large plots.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "report/probplot.h"
#include "support/tempdir.h"

using namespace korvane;

namespace {

struct PlotJob {
  Job job;
  std::string ksx;
  explicit PlotJob(const std::string& tag) {
    ksx = (korvane_test::processTempDir() / ("korvane_probplot_" + tag + ".ksx")).string();
    jobcontrol::OPENCHANNEL(job, kKsx, ksx, false);
  }
  std::string ksxText() {
    jobcontrol::CLOSECHANNEL(job, kKsx);
    std::ifstream in(ksx);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace

TEST(NORMPROBPLOT, PositionsScaleAndDrawingOrder) {
  PlotJob t("small");
  // 41 rows; row 0 has a negative data value and does not take part; the others have
  // residuals -2.0 .. 1.9 in steps of 0.1, given in reverse order.
  std::vector<double> fitted(41, 5.0), resid(41);
  resid[0] = -6.0;
  for (int k = 1; k <= 40; ++k) resid[k] = 1.9 - 0.1 * (k - 1);
  const auto pts = report::NORMPROBPLOT(t.job, fitted.data(), resid.data(), 41);
  ASSERT_EQ(pts.size(), 40u);
  const double b = -2.0, c = 1.9, s = 30 / (c - b), o = 3.25 * (c - b) - c;
  const double h = std::exp(-std::log(2.0) / 41);
  auto x = [](double p) { return 4 * (std::log(p / (1 - p)) / 2.9 + 4); };
  // First the smallest, then the largest (the reference line), then points 2..39.
  EXPECT_NEAR(pts[0].x, x(1 - h), 1e-5);
  EXPECT_NEAR(pts[0].y, 67.5, 1e-4);
  EXPECT_NEAR(pts[1].x, x(h), 1e-5);
  EXPECT_NEAR(pts[1].y, 97.5, 1e-4);
  for (int i = 2; i <= 39; ++i) {
    EXPECT_NEAR(pts[i].x, x((i - 0.3175) / 40.365), 1e-4) << i;
    EXPECT_NEAR(pts[i].y, s * (b + 0.1 * (i - 1) + o), 1e-4) << i;
  }
  EXPECT_EQ(t.job.messages.MSGCOUNT, 0);
  EXPECT_EQ(t.ksxText(), "    4.00    4.00   10.78    7.69   -2.00   67.50    1.90   97.50\n");
}

TEST(NORMPROBPLOT, TooFewOrEqualValuesDrawNothing) {
  PlotJob t("few");
  std::vector<double> fitted(30, 1.0), resid(30);
  for (int k = 0; k < 30; ++k) resid[k] = k * 0.01;
  resid[0] = -2.0;  // data value below zero: 29 take part
  EXPECT_TRUE(report::NORMPROBPLOT(t.job, fitted.data(), resid.data(), 30).empty());
  std::vector<double> same(50, 0.5), fit50(50, 1.0);
  EXPECT_TRUE(report::NORMPROBPLOT(t.job, fit50.data(), same.data(), 50).empty());
  EXPECT_EQ(t.job.messages.MSGCOUNT, 0);
}

TEST(NORMPROBPLOT, LargePlotsUseGroupMeansAndThinning) {
  PlotJob t("large");
  // 1001 rows spread evenly: one residual per cell region, groups of E = 11 -> 91 values.
  const int n = 1001;
  std::vector<double> fitted(n, 100.0), resid(n);
  for (int k = 0; k < n; ++k) resid[k] = -5.0 + 10.0 * k / (n - 1);
  const auto pts = report::NORMPROBPLOT(t.job, fitted.data(), resid.data(), n);
  // a = 91 < 100: every value is drawn once.
  ASSERT_EQ(pts.size(), 91u);
  EXPECT_NEAR(pts[0].y, 67.5, 1e-4);
  EXPECT_NEAR(pts[1].y, 97.5, 1e-4);

  // 20000 rows give a = 20000/201 + ... groups of E = 201: at least 100 values, thinned with m = 1.
  PlotJob u("thin");
  const int big = 20000;
  std::vector<double> fb(big, 100.0), rb(big);
  for (int k = 0; k < big; ++k) rb[k] = -5.0 + 10.0 * k / (big - 1);
  const auto thin = report::NORMPROBPLOT(u.job, fb.data(), rb.data(), big);
  const std::size_t a = 20000 / 201 + 1;  // 100 groups (the last one short)
  ASSERT_EQ(a, 100u);
  // m = 1: 2 ends, 9 pairs, (1 + 10 - 11) = 0 pairs, (1 + 50 - 10) / 2 = 20 pairs.
  EXPECT_EQ(thin.size(), 2u + 2 * 9 + 2 * 0 + 2 * 20);
}
