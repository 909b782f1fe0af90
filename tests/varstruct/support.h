// Fixtures of the variance-structure tests: a job with its listing units on temporary files,
// dense matrices assembled from generated rows, and plain LAPACK references on full matrices.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "jobcontrol/channels.h"
#include "jobcontrol/job.h"
#include "jobcontrol/lapack.h"
#include "varstruct/varstruct.h"
#include "support/tempdir.h"
#include "support/channeltext.h"

namespace vstest {

using korvane::Job;
using korvane::model::ROWDESC;
using korvane::model::STRUCREC;

// Column-major n x n.
struct Dense {
  int n = 0;
  std::vector<double> a;
  explicit Dense(int order = 0) : n(order), a(std::size_t(order) * order, 0.0) {}
  double& operator()(int i, int j) { return a[(i - 1) + std::size_t(j - 1) * n]; }
  double operator()(int i, int j) const { return a[(i - 1) + std::size_t(j - 1) * n]; }
};

// A job whose listing units 11 and 13 go to files in a fresh temporary folder.
struct TestJob {
  Job job;
  std::filesystem::path dir;
  TestJob() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    static int serial = 0;  // several jobs of one test live at the same time
    dir = korvane_test::processTempDir() /
          ("korvane_vs_" + std::string(info->test_suite_name()) + "_" + info->name() + "_" +
           std::to_string(++serial));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    korvane::jobcontrol::OPENCHANNEL(job, korvane::kKsr, (dir / "ksr").string(), false);
    korvane::jobcontrol::OPENCHANNEL(job, korvane::kKsl, (dir / "ksl").string(), false);
    job.PHASECODE = 6100;
  }
  ~TestJob() { std::filesystem::remove_all(dir); }
  std::string unitText(int unit) {
    return korvane_test::channelText(job, unit, (dir / (unit == korvane::kKsr ? "ksr" : "ksl")).string());
  }
  bool hasMessage(const std::string& text, int severity) const {
    for (int k = 0; k < job.messages.MSGCOUNT; ++k)
      if (job.messages.MSGSEVERITY[k] == severity && job.messages.MSGTEXT[k] == text) return true;
    return false;
  }
};

// The dense matrix whose rows E61GetARow generates; checks that every row lists ascending
// columns within 1..n.
inline Dense denseFromRows(Job& job, const double* V, int n, const ROWDESC& d, int sel = 0) {
  Dense m(n);
  std::vector<double> vals(n);
  std::vector<std::int32_t> cols(n);
  for (int i = 1; i <= n; ++i) {
    std::int32_t count = 0;
    korvane::varstruct::E61GetARow(job, V, i, n, vals.data(), cols.data(), count, d, sel);
    for (int k = 0; k < count; ++k) {
      EXPECT_GE(cols[k], 1);
      EXPECT_LE(cols[k], n);
      if (k > 0) {
        EXPECT_LT(cols[k - 1], cols[k]) << "row " << i;
      }
      m(i, cols[k]) = vals[k];
    }
  }
  return m;
}

inline Dense kron(const Dense& a, const Dense& b) {
  Dense k(a.n * b.n);
  for (int i = 1; i <= a.n; ++i)
    for (int j = 1; j <= a.n; ++j)
      for (int r = 1; r <= b.n; ++r)
        for (int s = 1; s <= b.n; ++s) k((i - 1) * b.n + r, (j - 1) * b.n + s) = a(i, j) * b(r, s);
  return k;
}

inline Dense multiply(const Dense& a, const Dense& b) {
  Dense c(a.n);
  const double one = 1.0, zero = 0.0;
  int n = a.n;
  dgemm_("N", "N", &n, &n, &n, &one, a.a.data(), &n, b.a.data(), &n, &zero, c.a.data(), &n);
  return c;
}

// Inverse and log|det| by LU with partial pivoting.
struct Inverse {
  Dense inv;
  double logdet = 0.0;
};
inline Inverse lapackInverse(const Dense& m) {
  int n = m.n, info = 0;
  Dense lu = m;
  Inverse r{Dense(n), 0.0};
  for (int i = 1; i <= n; ++i) r.inv(i, i) = 1.0;
  std::vector<int> ipiv(n);
  dgesv_(&n, &n, lu.a.data(), &n, ipiv.data(), r.inv.a.data(), &n, &info);
  EXPECT_EQ(info, 0);
  for (int i = 1; i <= n; ++i) r.logdet += std::log(std::abs(lu(i, i)));
  return r;
}

inline double maxAbs(const Dense& m) {
  double s = 0.0;
  for (double v : m.a) s = std::max(s, std::abs(v));
  return s;
}

// Largest |a - b| relative to the largest |b| (absolute when b is zero).
inline double relDiff(const Dense& a, const Dense& b) {
  double d = 0.0;
  for (std::size_t k = 0; k < a.a.size(); ++k) d = std::max(d, std::abs(a.a[k] - b.a[k]));
  const double s = maxAbs(b);
  return d / (s > 0 ? s : 1.0);
}

inline Dense diff(const Dense& a, const Dense& b, double scale) {
  Dense c(a.n);
  for (std::size_t k = 0; k < a.a.size(); ++k) c.a[k] = (a.a[k] - b.a[k]) * scale;
  return c;
}

}  // namespace vstest
