// Predictions of the split-plot example (blocks, whole plots with three varieties, four
// nitrogen rates on the sub-plots) against the dense mixed-model equations of the cell-means
// parameterisation at the program's variance estimates: predicted values, standard errors,
// the full variance matrix of !SED, the average SED, the SED matrix and the contrasts.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "predictjob.h"

using namespace korvane_test;

namespace {

struct SplitPlot {
  std::vector<double> y;
  std::vector<std::string> variety, nitrogen;
  std::vector<int> block, wplot;
  std::vector<std::string> varieties, rates;  // sorted names
  int cell(const std::string& v, const std::string& n) const {
    const int i = static_cast<int>(std::find(varieties.begin(), varieties.end(), v) - varieties.begin());
    const int j = static_cast<int>(std::find(rates.begin(), rates.end(), n) - rates.begin());
    return i * static_cast<int>(rates.size()) + j;
  }
};

SplitPlot readSplitPlot(const std::string& text) {
  SplitPlot d;
  for (const auto& f : csvRows(text)) {
    d.block.push_back(std::stoi(f[0]));
    d.wplot.push_back(std::stoi(f[1]));
    d.variety.push_back(f[2]);
    d.nitrogen.push_back(f[3]);
    d.y.push_back(static_cast<float>(std::stod(f[4])));  // the data are held in single precision
    if (std::find(d.varieties.begin(), d.varieties.end(), f[2]) == d.varieties.end()) d.varieties.push_back(f[2]);
    if (std::find(d.rates.begin(), d.rates.end(), f[3]) == d.rates.end()) d.rates.push_back(f[3]);
  }
  std::sort(d.varieties.begin(), d.varieties.end());
  std::sort(d.rates.begin(), d.rates.end());
  return d;
}

// The labels of the prediction rows of statement k in the .kpv file, in row order: the
// fields after the code, blanks removed.
std::vector<std::vector<std::string>> rowLabels(const std::vector<std::string>& kpv, int k) {
  std::vector<std::vector<std::string>> rows;
  const std::string mark = " ---- ---- ---- ---- " + std::string(k < 10 ? " " : "") + std::to_string(k) + " ";
  bool in = false;
  for (const auto& l : kpv) {
    if (l.find(" ---- ---- ---- ---- ") != std::string::npos) in = l.find(mark) != std::string::npos;
    if (!in || l.find("  E\t") == std::string::npos) continue;
    std::vector<std::string> fields;
    std::stringstream ls(l.substr(l.find("  E\t") + 4));
    for (std::string f; std::getline(ls, f, '\t');) {
      f.erase(std::remove(f.begin(), f.end(), ' '), f.end());
      fields.push_back(f);
    }
    rows.push_back(fields);
  }
  return rows;
}

class SplitPlotPredictions : public ::testing::Test {
 protected:
  void SetUp() override {
    data = fileText(std::string(KORVANE_SOURCE_DIR) + "/examples/predict_splitplot.csv");
    command = fileText(std::string(KORVANE_SOURCE_DIR) + "/examples/predict_splitplot.ks");
    command.replace(command.find("predict_splitplot.csv"), 21, "data.csv");
    run.run(command, "data.csv", data);
    ASSERT_NE(run.screen.find("LogL Converged"), std::string::npos) << run.screen;
    d = readSplitPlot(data);
    kpv = linesOf("job.kpv");
  }

  // The oracle: 12 cell means, then 4 block and 12 whole-plot effects.
  DenseOracle oracle() {
    const std::size_t n = d.y.size();
    Matrix X(n, std::vector<double>(12, 0.0)), Z(n, std::vector<double>(16, 0.0));
    for (std::size_t r = 0; r < n; ++r) {
      X[r][d.cell(d.variety[r], d.nitrogen[r])] = 1.0;
      Z[r][d.block[r] - 1] = 1.0;
      Z[r][4 + d.wplot[r] - 1] = 1.0;
    }
    std::vector<double> g(4, run.gamma(1));
    g.insert(g.end(), 12, run.gamma(2));
    return DenseOracle(X, Z, g, d.y, run.sigma2());
  }

  // The oracle row of a .kpv row label of statement k.
  std::vector<double> row(int k, const std::vector<std::string>& label) {
    std::vector<double> x(28, 0.0);
    for (const auto& v : d.varieties)
      for (const auto& r : d.rates) {
        const bool match = k == 1 ? label[0] == v : k == 2 ? label[0] == r : label[0] == v && label[1] == r;
        if (match) x[d.cell(v, r)] = k == 1 ? 0.25 : k == 2 ? 1.0 / 3.0 : 1.0;
      }
    return x;
  }

  PredictRun run;
  TempFolder folder;
  std::string data, command;
  SplitPlot d;
  std::vector<std::string> kpv;
};

TEST_F(SplitPlotPredictions, ValuesAndStandardErrorsEqualTheDenseEquations) {
  const DenseOracle o = oracle();
  for (int k = 1; k <= 3; ++k) {
    const auto labels = rowLabels(kpv, k);
    const auto b = run.block(k);
    ASSERT_EQ(static_cast<std::int64_t>(labels.size()) + 1, b.m) << "statement " << k;
    for (std::size_t r = 1; r <= labels.size(); ++r) {
      const auto x = row(k, labels[r - 1]);
      EXPECT_NEAR(b.value(r), o.value(x), 1e-6) << "statement " << k << " row " << r;
      EXPECT_NEAR(std::sqrt(run.sigma2() * b.variance(r)), o.se(x), 1e-6) << "statement " << k << " row " << r;
      EXPECT_FALSE(run.notEstimable(k, static_cast<int>(r)));
    }
  }
}

TEST_F(SplitPlotPredictions, SedMatrixAndAverageSedEqualTheDenseEquations) {
  const DenseOracle o = oracle();
  for (int k = 1; k <= 3; ++k) {
    const auto labels = rowLabels(kpv, k);
    const auto b = run.block(k);
    double sum = 0.0;
    int pairs = 0;
    for (std::size_t i = 1; i <= labels.size(); ++i)
      for (std::size_t j = 1; j < i; ++j) {
        auto xi = row(k, labels[i - 1]), xj = row(k, labels[j - 1]);
        for (std::size_t q = 0; q < xi.size(); ++q) xi[q] -= xj[q];
        const double v = o.covariance(xi, xi);
        sum += v;
        ++pairs;
        if (k == 3) {
          // Every covariance of the !SED block.
          EXPECT_NEAR(run.sigma2() * b.V(i, j), o.covariance(row(k, labels[i - 1]), row(k, labels[j - 1])), 1e-6);
        }
      }
    const std::string line = kpvLine(kpv, "Average Standard Error of Difference", k);
    ASSERT_FALSE(line.empty()) << "statement " << k;
    EXPECT_NEAR(std::stod(line.substr(line.rfind(' '))), std::sqrt(sum / pairs), 6e-5) << "statement " << k;
  }
  // The second row of the SED matrix: the prediction and its SED to the first, as printed.
  const auto labels = rowLabels(kpv, 3);
  const std::string heading = " Predicted values and SED matrix.";
  const auto at = std::find(kpv.begin(), kpv.end(), heading);
  ASSERT_NE(at, kpv.end());
  const std::string second = *(at + 2);
  auto x2 = row(3, labels[1]), x1 = row(3, labels[0]);
  for (std::size_t q = 0; q < x2.size(); ++q) x2[q] -= x1[q];
  EXPECT_NEAR(std::stod(second.substr(12, 7)), std::sqrt(o.covariance(x2, x2)), 6e-5);
}

TEST_F(SplitPlotPredictions, ContrastsOfTheNitrogenMeans) {
  const DenseOracle o = oracle();
  const auto labels = rowLabels(kpv, 2);
  const std::vector<std::vector<double>> coefficients{{-3, -1, 1, 3}, {1, -1, -1, 1}};
  const auto at = std::find(kpv.begin(), kpv.end(), "    Contrast  Stnd_Error t-value    Coefficients");
  ASSERT_NE(at, kpv.end());
  for (std::size_t c = 0; c < coefficients.size(); ++c) {
    std::vector<double> x(28, 0.0);
    for (std::size_t r = 0; r < labels.size(); ++r) {
      const auto xr = row(2, labels[r]);
      for (std::size_t q = 0; q < x.size(); ++q) x[q] += coefficients[c][r] * xr[q];
    }
    const std::string line = *(at + 1 + c);
    EXPECT_NEAR(std::stod(line.substr(0, 12)), o.value(x), 6e-5) << line;
    EXPECT_NEAR(std::stod(line.substr(12, 12)), o.se(x), 6e-5) << line;
  }
}

// The example declares the nitrogen rates in ascending order, so the predictions follow the
// rates and the coefficients -3 -1 1 3 give the linear trend: in this balanced design the
// predictions are the rates' raw means.
TEST_F(SplitPlotPredictions, NitrogenRatesInAscendingOrderGiveTheLinearTrend) {
  const auto labels = rowLabels(kpv, 2);
  ASSERT_EQ(labels.size(), 4u);
  std::map<int, std::pair<double, int>> byRate;  // rate: sum and count
  for (std::size_t r = 0; r < d.y.size(); ++r) {
    auto& [sum, count] = byRate[std::stoi(d.nitrogen[r])];
    sum += d.y[r];
    ++count;
  }
  double trend = 0.0;
  int k = 0;
  for (const auto& [rate, sums] : byRate) {
    EXPECT_EQ(labels[k][0], std::to_string(rate));
    trend += (2 * k - 3) * sums.first / sums.second;
    ++k;
  }
  const auto at = std::find(kpv.begin(), kpv.end(), "    Contrast  Stnd_Error t-value    Coefficients");
  ASSERT_NE(at, kpv.end());
  EXPECT_NEAR(std::stod((at + 1)->substr(0, 12)), trend, 1e-4) << *(at + 1);
  EXPECT_NEAR(trend, 40.81, 0.01);
}

TEST_F(SplitPlotPredictions, SplitPlotDegreesOfFreedomBlocks) {
  // One block per classify factor, then the combined block: Satterthwaite's approximation
  // from the whole-plot stratum variance (sigma^2 + 4 sigma_w^2, df 6) and the residual
  // (df 27), as in the classical analysis of a split plot.
  EXPECT_NE(kpvLine(kpv, "6.0 denominator degrees of freedom for variety"), "");
  EXPECT_NE(kpvLine(kpv, "27.0 denominator degrees of freedom for nitrogen"), "");
  EXPECT_NE(kpvLine(kpv, "27.0 denominator degrees of freedom for contrasts with same variety"), "");
  const double s2 = run.sigma2(), msw = s2 + 4.0 * run.gamma(2) * s2;
  const double nu = (msw + 3.0 * s2) * (msw + 3.0 * s2) / (msw * msw / 6.0 + 9.0 * s2 * s2 / 27.0);
  std::string other;
  for (const auto& l : kpv)
    if (l.find(" denominator degrees of freedom for all other contrasts") != std::string::npos) other = l;
  ASSERT_FALSE(other.empty());
  EXPECT_NEAR(std::stod(other), nu, 0.051) << other;
}

}  // namespace
