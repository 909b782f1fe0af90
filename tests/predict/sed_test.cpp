// The option sections on hand-made result blocks: the _VPV_ file's name and record layout,
// the decimals and classes of the SED matrix, the t statistics of differences and the
// contrast table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/tempfolder.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/workspace.h"
#include "predict/internal.h"
#include "predict/predict.h"
#include "support/files.h"

using namespace korvane;
using namespace korvane::predict;

namespace {

// A full block of n predictions (the sum row last) with values 1..n and the variance matrix
// V (lower triangle by rows, units of the residual scale).
struct Block {
  std::vector<double> data;
  BLOCKVIEW view;
  Block(std::int64_t n, const std::vector<std::vector<double>>& V) {
    data.assign(BLOCKVIEW::length(n + 1, true), 0.0);
    view.base = data.data();
    view.m = n + 1;
    view.full = true;
    for (std::int64_t i = 1; i <= n; ++i) {
      data[view.start(i)] = static_cast<double>(i);
      for (std::int64_t j = 1; j <= i; ++j) data[view.start(i) + j] = V[i - 1][j - 1];
    }
  }
};

struct SedJob {
  Job job;
  explicit SedJob(std::int32_t k, std::int32_t options) {
    job.files.OUTSTEM = "t";
    job.files.OUTSTEMLEN = 1;
    jobcontrol::OPENCHANNEL(job, kKpv, "t.kpv", false);
    job.pred.NPREDICT() = k;
    job.pred.stmt(k, kOptions) = options;
  }
  std::vector<std::string> write(std::int32_t k, const Block& b, double sigma2 = 1.0) {
    WRITESED(job, k, b.view, sigma2, -1, -1, MULTIPLECOMPARISONS{});
    jobcontrol::CLOSECHANNEL(job, kKpv);
    return korvane_test::linesOf("t.kpv");
  }
};

std::vector<std::vector<double>> diagonal(const std::vector<double>& d) {
  std::vector<std::vector<double>> V(d.size(), std::vector<double>(d.size(), 0.0));
  for (std::size_t i = 0; i < d.size(); ++i) V[i][i] = d[i];
  return V;
}

TEST(PredictSed, VpvFileNamesCoverEveryStatement) {
  EXPECT_EQ(VPVFILENAME("run", 3), "run_VPV_3.bin");
  EXPECT_EQ(VPVFILENAME("run", 12), "run_VPV_B.bin");
  EXPECT_EQ(VPVFILENAME("run", 20), "run_VPV_J.bin");
  EXPECT_EQ(VPVFILENAME("run", 10), "run_VPV_0.bin");  // distinct from 1..9 and 11..20
}

TEST(PredictSed, VpvRecordsAreFramedSinglePrecisionRows) {
  TempFolder folder;
  SedJob s(3, kOptVpv);
  std::vector<std::vector<double>> V(5, std::vector<double>(5, 0.0));
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j <= i; ++j) V[i][j] = 0.5 + i + 0.1 * j;
  const auto kpv = s.write(3, Block(5, V), 2.0);
  const std::string bytes = korvane_test::fileText("t_VPV_3.bin");
  std::size_t at = 0;
  for (int i = 1; i <= 5; ++i) {
    std::int32_t head = 0, tail = 0;
    std::memcpy(&head, bytes.data() + at, 4);
    EXPECT_EQ(head, 4 * (i + 1)) << "record " << i;
    float value = 0, last = 0;
    std::memcpy(&value, bytes.data() + at + 4, 4);
    std::memcpy(&last, bytes.data() + at + 4 * (i + 1), 4);
    EXPECT_FLOAT_EQ(value, static_cast<float>(i));
    EXPECT_FLOAT_EQ(last, static_cast<float>(2.0 * V[i - 1][i - 1]));  // scaled by the residual scale
    std::memcpy(&tail, bytes.data() + at + 4 + head, 4);
    EXPECT_EQ(tail, head);
    at += 8 + head;
  }
  EXPECT_EQ(at, bytes.size());
  ASSERT_GE(kpv.size(), 6u);
  EXPECT_EQ(kpv[1], " * Predicted values and variance matrix (REAL *4bytes): t_VPV_3.bin");
  EXPECT_EQ(kpv[3], "  1.0000      1.0000    ");  // the first three records echoed
  EXPECT_EQ(kpv.size(), 6u);
}

TEST(PredictSed, DecimalsFollowTheRowsFirstAndLastSed) {
  TempFolder folder;
  struct Case {
    double v2;
    const char* row3;
  };
  // Row 3's SEDs are sqrt(1600) = 40 and sqrt(v2): 60 gives two decimals, 45 four.
  const Case cases[] = {{3600.0, "  40.00  60.00"}, {2025.0, "40.000045.0000"}};
  for (const Case& c : cases) {
    SedJob s(1, kOptSed);
    const auto kpv = s.write(1, Block(3, diagonal({1600.0, c.v2, 0.0})));
    ASSERT_GE(kpv.size(), 5u);
    EXPECT_EQ(kpv[1], " Predicted values and SED matrix.");
    EXPECT_EQ(kpv[4].substr(12), c.row3);
  }
}

TEST(PredictSed, SedClassesJoinValuesWithinTwoPercent) {
  SEDCLASSES c;
  for (double x : {1.00, 1.01, 1.05}) c.add(x);
  EXPECT_EQ(c.summary(), " Distribution of SED values    1.005000   2   1.050000   1");
  SEDCLASSES none;
  EXPECT_EQ(none.summary(), "");
  SEDCLASSES many;  // twelve distinct values: the last joins its nearest class
  for (int i = 1; i <= 12; ++i) many.add(static_cast<double>(i));
  EXPECT_EQ(many.classes.size(), 11u);
  EXPECT_DOUBLE_EQ(many.classes.back().count, 2.0);
}

TEST(PredictSed, TdiffUsesTheFlooredVarianceOfEachDifference) {
  TempFolder folder;
  SedJob s(1, kOptTdiff);
  // Predictions 1 and 2 with identical variance rows: the difference's variance is floored.
  std::vector<std::vector<double>> V{{1.0, 0.0}, {1.0, 1.0}};
  const auto kpv = s.write(1, Block(2, V));
  ASSERT_GE(kpv.size(), 5u);
  EXPECT_EQ(kpv.back(), "  2.0000      31.62");  // (2 - 1) / sqrt(0.001)
}

TEST(PredictSed, ContrastLines) {
  TempFolder folder;
  struct Case {
    std::int64_t n;
    std::vector<double> coefficients;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      // The ninth value of a list for four predictions is not used.
      {4, {1, -1, 0, 0, 0, 0, 1, -1, 1},
       {"     -1.0000      1.4142   -0.71     1.000    -1.000     0.000     0.000",
        "     -1.0000      1.4142   -0.71     0.000     0.000     1.000    -1.000"}},
      {7, {1, 0, 0, 0, 0, 0, -1},
       {"     -6.0000      1.4142   -4.24     1.000     0.000     0.000     0.000 ...     -1.000"}},
      {4, {1, -1}, {}},
  };
  for (const Case& c : cases) {
    SedJob s(1, 0);
    std::vector<double> ones(c.n, 1.0);
    Block b(c.n, diagonal(ones));
    WRITECONTRASTS(s.job, c.coefficients.data(), c.n, static_cast<std::int64_t>(c.coefficients.size()) / c.n, b.view, 1.0);
    jobcontrol::CLOSECHANNEL(s.job, kKpv);
    auto lines = korvane_test::linesOf("t.kpv");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "    Contrast  Stnd_Error t-value    Coefficients");
    lines.erase(lines.begin(), lines.begin() + 2);
    EXPECT_EQ(lines, c.lines);
  }
}

// A coefficient list whose length is not a multiple of the number of predictions keeps its
// whole contrasts and is warned of, beside the table and among the job's messages, with the
// statement and both counts.
TEST(PredictSed, ContrastListNotAMultipleOfThePredictionsIsWarnedOf) {
  TempFolder folder;
  const struct {
    std::int64_t n;
    std::vector<double> coefficients;
    std::size_t contrasts;
    std::string warning;  // empty: none
  } cases[] = {
      {4, {-3, -1, 1}, 0, "PREDICT statement 2: 3 !CONTRAST coefficients for 4 predictions; last 3 unused"},
      {4, {1, -1, 0, 0, 0, 0, 1, -1, 1}, 2,
       "PREDICT statement 2: 9 !CONTRAST coefficients for 4 predictions; last 1 unused"},
      {4, {1, -1, 0, 0, 0, 0, 1, -1}, 2, ""},
      {2, {1, -1}, 1, ""},
  };
  for (const auto& c : cases) {
    SedJob s(2, kOptContrast);
    ASSERT_TRUE(jobcontrol::ALLOCATEWORKSPACE(s.job.work, 1000));
    const std::int32_t at = 10;
    s.job.pred.stmt(2, kContrasts) = at;
    s.job.work.R(at) = static_cast<double>(c.coefficients.size());
    std::copy(c.coefficients.begin(), c.coefficients.end(), s.job.work.RPTR(at + 1));
    const auto kpv = s.write(2, Block(c.n, diagonal(std::vector<double>(c.n, 1.0))));
    const auto heading = std::find(kpv.begin(), kpv.end(), "    Contrast  Stnd_Error t-value    Coefficients");
    ASSERT_NE(heading, kpv.end());
    const auto afterTable = heading + 1 + static_cast<std::ptrdiff_t>(c.contrasts);
    if (c.warning.empty()) {
      EXPECT_EQ(afterTable, kpv.end()) << c.coefficients.size();
      EXPECT_EQ(s.job.messages.MSGCOUNT, 0);
    } else {
      ASSERT_NE(afterTable, kpv.end());
      EXPECT_EQ(*afterTable, " Warning: " + c.warning);
      ASSERT_EQ(s.job.messages.MSGCOUNT, 1);
      EXPECT_EQ(s.job.messages.MSGTEXT[0], c.warning);
      EXPECT_EQ(s.job.messages.MSGSEVERITY[0], jobcontrol::kWarning);
    }
  }
}

}  // namespace
