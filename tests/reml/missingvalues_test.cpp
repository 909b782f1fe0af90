// The missing-value term mv in a repeated-measures job with an ar1 residual over time, some
// records absent from the file and some with a missing response. Written among the fixed
// terms, mv only completes the grid: the fit is the REML fit of the records that were
// observed, which a dense computation here checks (the log-likelihood at the program's
// estimates, a zero gradient there, the residual degrees of freedom). Written among the
// random terms it is fitted as written, with a Warning that says what that does.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "jobcontrol/lapack.h"
#include "predict/predictjob.h"

namespace korvane_test {
namespace {

constexpr int kSubjects = 16, kTimes = 5, kVisitEffects = kTimes;  // mu and four visit contrasts

// Cells without a response: the first three are absent from the file, the others hold NA.
const std::set<std::pair<int, int>> kAbsent = {{2, 5}, {7, 1}, {12, 2}};
const std::set<std::pair<int, int>> kNotAvailable = {{4, 3}, {9, 4}, {11, 5}, {15, 3}};

struct Record {
  int subject, time;
  double y;
};

// y = 10 + visit effect + AR(1) errors over the five times of each subject (rho 0.6, sd 1).
std::vector<Record> observedRecords() {
  std::mt19937 rng(20261218);
  std::normal_distribution<double> z(0.0, 1.0);
  const double visit[kTimes] = {0.0, 0.5, 1.0, 1.2, 1.1}, rho = 0.6;
  std::vector<Record> records;
  for (int s = 1; s <= kSubjects; ++s) {
    double e = z(rng);
    for (int t = 1; t <= kTimes; ++t) {
      if (t > 1) e = rho * e + std::sqrt(1 - rho * rho) * z(rng);
      if (!kAbsent.count({s, t}) && !kNotAvailable.count({s, t})) records.push_back({s, t, 10.0 + visit[t - 1] + e});
    }
  }
  return records;
}

std::string dataFile(const std::vector<Record>& records) {
  std::ostringstream csv;
  csv.precision(10);
  csv << "subject,time,visit,y\n";
  std::size_t next = 0;
  for (int s = 1; s <= kSubjects; ++s)
    for (int t = 1; t <= kTimes; ++t) {
      if (kAbsent.count({s, t})) continue;
      csv << s << ',' << t << ",v" << t << ',';
      if (kNotAvailable.count({s, t})) {
        csv << "NA\n";
      } else {
        csv << records[next++].y << '\n';
      }
    }
  return csv.str();
}

// The REML criterion (n - p) ln 2π + ln|V| + ln|X'V⁻¹X| + y'Py of the observed records alone,
// with X = [1, visit 2..5] and V = σ² times the AR(1) correlations within each subject.
double criterion(const std::vector<Record>& r, double s2, double rho) {
  const int n = static_cast<int>(r.size()), p = kVisitEffects;
  std::vector<double> V(static_cast<std::size_t>(n) * n, 0.0), B(static_cast<std::size_t>(n) * (p + 1), 0.0);
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b)
      if (r[a].subject == r[b].subject) V[static_cast<std::size_t>(b) * n + a] = s2 * std::pow(rho, std::abs(r[a].time - r[b].time));
    B[a] = 1.0;
    if (r[a].time > 1) B[static_cast<std::size_t>(r[a].time - 1) * n + a] = 1.0;
    B[static_cast<std::size_t>(p) * n + a] = r[a].y;
  }
  int info = 0, cols = p + 1;
  dpotrf_("L", &n, V.data(), &n, &info);
  EXPECT_EQ(info, 0);
  double logdetV = 0.0;
  for (int i = 0; i < n; ++i) logdetV += 2.0 * std::log(V[static_cast<std::size_t>(i) * n + i]);
  std::vector<double> W = B;  // V⁻¹ [X y]
  dpotrs_("L", &n, &cols, V.data(), &n, W.data(), &n, &info);
  // [X y]'V⁻¹[X y], then the Schur complement of X'V⁻¹X: y'Py.
  std::vector<double> M(static_cast<std::size_t>(cols) * cols, 0.0);
  for (int i = 0; i < cols; ++i)
    for (int j = 0; j < cols; ++j)
      for (int a = 0; a < n; ++a) M[static_cast<std::size_t>(j) * cols + i] += B[static_cast<std::size_t>(i) * n + a] * W[static_cast<std::size_t>(j) * n + a];
  std::vector<double> XVX(static_cast<std::size_t>(p) * p), XVy(p);
  for (int i = 0; i < p; ++i) {
    XVy[i] = M[static_cast<std::size_t>(p) * cols + i];
    for (int j = 0; j < p; ++j) XVX[static_cast<std::size_t>(j) * p + i] = M[static_cast<std::size_t>(j) * cols + i];
  }
  int one = 1;
  dpotrf_("L", &p, XVX.data(), &p, &info);
  EXPECT_EQ(info, 0);
  double logdetXVX = 0.0;
  for (int i = 0; i < p; ++i) logdetXVX += 2.0 * std::log(XVX[static_cast<std::size_t>(i) * p + i]);
  std::vector<double> b = XVy;
  dpotrs_("L", &p, &one, XVX.data(), &p, b.data(), &p, &info);
  double yPy = M[static_cast<std::size_t>(p) * cols + p];
  for (int i = 0; i < p; ++i) yPy -= XVy[i] * b[i];
  return (n - p) * std::log(2.0 * M_PI) + logdetV + logdetXVX + yPy;
}

std::string commandFile(const std::string& terms) {
  return "Repeated measures with missing records\n subject 16\n time 5\n visit !A\n y\nrm.csv !SKIP 1\n"
         "y ~ mu visit " + terms + "\nresidual id(subject).ar1(time)\n";
}

double correlationOf(const korvane::Job& job) {
  for (int q = 0; q < job.fit.params.NGAMMA; ++q)
    if (job.fit.params.GAMMATYPE[q] == 3) return job.fit.params.GAMMAS[q];
  ADD_FAILURE() << "no correlation parameter";
  return 0.0;
}

TEST(MissingValues, FixedMvFitsTheObservedRecordsAlone) {
  TempFolder folder;
  const std::vector<Record> records = observedRecords();
  PredictRun run;
  run.run(commandFile("mv"), "rm.csv", dataFile(records));
  ASSERT_EQ(run.job.STATUSTEXT, "LogL Converged") << run.screen << fileText("job.ksr");
  const int n = static_cast<int>(records.size());
  EXPECT_EQ(n, kSubjects * kTimes - 7);
  EXPECT_EQ(run.fit.NEDF, n - kVisitEffects);
  const double s2 = run.fit.SIGMA2, rho = correlationOf(run.job);
  const double atEstimates = criterion(records, s2, rho);
  EXPECT_NEAR(-2.0 * run.fit.LOGLSUM + (n - kVisitEffects) * std::log(2.0 * M_PI), atEstimates, 1e-7 * std::abs(atEstimates));
  // The estimates are the optimum of the observed records' criterion.
  const double h = 1e-5;
  EXPECT_NEAR((criterion(records, s2 * (1 + h), rho) - criterion(records, s2 * (1 - h), rho)) / (2 * h), 0.0, 1e-3);
  EXPECT_NEAR((criterion(records, s2, rho + h) - criterion(records, s2, rho - h)) / (2 * h), 0.0, 1e-3);
  EXPECT_NEAR(rho, 0.6, 0.25);
  EXPECT_EQ(fileText("job.ksr").find("The mv term is random"), std::string::npos);
}

TEST(MissingValues, RandomMvIsFittedAsWrittenWithAWarning) {
  TempFolder folder;
  const std::vector<Record> records = observedRecords();
  PredictRun run;
  run.run(commandFile("!r mv"), "rm.csv", dataFile(records));
  const std::string warning =
      " Warning: The mv term is random: its missing cells take a variance parameter of their own\n"
      "         and count as records; write mv among the fixed terms (before !r) instead\n";
  EXPECT_NE(fileText("job.ksr").find(warning), std::string::npos) << fileText("job.ksr");
  EXPECT_NE(run.screen.find(warning), std::string::npos) << run.screen;
  // The missing cells count as records in the residual degrees of freedom.
  EXPECT_EQ(run.fit.NEDF, kSubjects * kTimes - kVisitEffects);
}

}  // namespace
}  // namespace korvane_test
