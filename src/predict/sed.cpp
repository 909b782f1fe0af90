// The option sections of a PREDICT statement: the _VPV_ binary file of the predictions and
// their variance matrix, the t statistics of all differences with denominator degrees of
// freedom and Tukey and Bonferroni critical values, the standard errors of differences with
// a summary of their distribution, and the contrasts of the predictions.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "datainput/records.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "model/deps.h"
#include "predict/internal.h"
#include "predict/predict.h"

namespace korvane::predict {

using jobcontrol::fmtF;
using jobcontrol::fmtG;
using jobcontrol::fmtI;

namespace {

constexpr int kPerLine = 16;               // differences written on one line
constexpr float kSameClass = 0.02f;        // relative difference that joins an SED class
// Once this many classes exist, a value that fits none of them joins the nearest one.
constexpr std::size_t kMaxClasses = 11;
// The floor applies before the multiplication by SIGMA2, so it is relative to the residual scale.
constexpr double kDifferenceFloor = 0.001; // least variance of a difference in a t statistic

std::string trimmed(std::string_view s) { return std::string(jobcontrol::trimRight(s)); }

// A row of a lower-triangular matrix: the prediction, then the values sixteen to a line.
void matrixRow(std::ostream& out, double value, const std::vector<double>& row, int decimals) {
  out << fmtG(value, 12, 5);
  for (std::size_t j = 0; j < row.size(); ++j) {
    // The twelve blanks match the width of the prediction, so continued values line up under the
    // first line. The break comes before a value rather than after it, so a row of exactly sixteen
    // leaves no blank line.
    if (j > 0 && j % kPerLine == 0) out << '\n' << std::string(12, ' ');
    out << fmtF(row[j], 7, decimals);
  }
  out << '\n';
}

// Writes one binary record per prediction and echoes the first three in the text report. The file
// is opened before the heading is written, so a failure leaves a message but no empty section.
void writeVpv(Job& job, std::int32_t k, const BLOCKVIEW& b, double SIGMA2, std::ostream& out) {
  const std::string stem = job.files.OUTSTEM.substr(0, std::max(job.files.OUTSTEMLEN, 0));
  const std::string name = VPVFILENAME(stem, k);
  jobcontrol::ResultFile file(name);
  if (!file.opened()) {
    jobcontrol::QUEUEMESSAGE(job, "Cannot write the PREDICT matrix file " + name, jobcontrol::kError);
    return;
  }
  out << "\n * Predicted values and variance matrix (REAL *4bytes): " << name << '\n'
      << "   Layout (leading rows) is as follows:\n";
  const std::int64_t n = b.m - 1;
  std::vector<float> record;
  for (std::int64_t i = 1; i <= n; ++i) {
    // Record i holds the prediction and then the variances and covariances with predictions 1 to
    // i. Record 3 therefore has four floats, or 16 bytes.
    record.assign(1, static_cast<float>(b.value(i)));
    for (std::int64_t j = 1; j <= i; ++j) record.push_back(static_cast<float>(SIGMA2 * b.V(i, j)));
    const auto bytes = static_cast<std::int32_t>(record.size() * sizeof(float));
    // The byte count stands before and after the data, as in a Fortran sequential unformatted
    // file. A reader relies on both copies being equal.
    file.write(reinterpret_cast<const char*>(&bytes), sizeof bytes);
    file.write(reinterpret_cast<const char*>(record.data()), bytes);
    file.write(reinterpret_cast<const char*>(&bytes), sizeof bytes);
    if (i > 3) continue;
    for (std::size_t q = 0; q < record.size(); ++q) {
      out << fmtG(record[q], 12, 5);
      if ((q + 1) % 7 == 0 && q + 1 < record.size()) out << '\n';
    }
    out << '\n';
  }
  if (!file.commit()) jobcontrol::QUEUEMESSAGE(job, "Failed writing the PREDICT matrix file " + name, jobcontrol::kError);
}

// The degrees-of-freedom lines of the TDIFF section.
struct DfLines {
  Job& job;
  std::ostream& out;
  std::int64_t n;
  const MULTIPLECOMPARISONS& mc;

  // Writes nothing unless both functions are supplied. Their first argument, 1 to 3, selects the
  // 5%, 1% and 0.1% level, and the number of means is the number of predictions in the statement,
  // not the levels of one factor.
  void critical(float df) {
    if (!mc.TUKEYCRIT || !mc.BONFCRIT) return;
    const auto means = static_cast<std::int32_t>(n);
    out << " Two sided Tukey critical values: 5% " << fmtF(mc.TUKEYCRIT(1, means, df), 5, 2) << ", 1% "
        << fmtF(mc.TUKEYCRIT(2, means, df), 5, 2) << " and 0.1% " << fmtF(mc.TUKEYCRIT(3, means, df), 5, 2) << ".\n";
    out << " Two sided Bonferroni values:     5% " << fmtF(mc.BONFCRIT(1, means, df), 5, 2) << ", 1% "
        << fmtF(mc.BONFCRIT(2, means, df), 5, 2) << " and 0.1% " << fmtF(mc.BONFCRIT(3, means, df), 5, 2) << ".\n";
  }

  // The first fixed main-effect term of variable a (0-based index), -1 when none.
  std::int32_t fixedTerm(std::int32_t a) {
    const auto& terms = job.model.MODELTERMS;
    // The fixed terms come first in the term list. The count is limited to the list's size so that
    // the loop cannot run past its end.
    const std::int32_t nf = std::min<std::int32_t>(job.model.NFIXED, static_cast<std::int32_t>(terms.size()));
    for (std::int32_t i = 0; i < nf; ++i) {
      const std::int32_t v = std::abs(terms[i].word(model::TermWord::kVariable));
      if (model::VKIND(job, v) == datainput::kInteraction) continue;
      if (v == a) return i;
    }
    return -1;
  }

  // Finds a variance and degrees of freedom for each factor, reports them, and combines them for
  // differences that involve both factors. The loop must finish first, since the combined formula
  // uses what it found.
  void write(std::int32_t a1, std::int32_t a2, double SIGMA2) {
    const auto& m = job.model;
    // With one residual term the last variance parameter serves as the residual variance; in other
    // cases SIGMA2 does.
    const double residual = m.RESIDTERMS.size() == 1 && job.parameters().count() >= 1 ? job.parameters().value(job.parameters().count()) : SIGMA2;
    const double resDF = job.reportwords.RESSTRATDF;
    // Both factors start in the residual stratum and keep these values unless a random term with
    // matching degrees of freedom is found below.
    std::array<double, 2> s{residual, residual}, f{resDF, resDF};
    std::array<std::int32_t, 2> size{0, 0};
    const std::array<std::int32_t, 2> a{a1, a2};
    for (int b = 0; b < 2; ++b) {
      // Passes over both markers for an absent factor, 0 and -1.
      if (a[b] <= 0) continue;
      const std::int32_t t = fixedTerm(a[b]);
      if (t < 0) continue;
      size[b] = model::VLEVELS(job, a[b]);
      const std::int32_t termVar = std::abs(m.MODELTERMS[t].word(model::TermWord::kVariable));
      const std::string name = model::VNAME(job, a[b]);
      if (model::VLEVELS(job, termVar) != size[b])
        out << std::string(10, ' ') << "assuming " << fmtI(size[b], 0) << "is the appropriate size of " << name << '\n';
      const double d = m.MODELTERMS[t].real(model::TermWord::kResult1);
      // A random term whose kResult1 is within 0.1 of the fixed term's is taken as its stratum and
      // supplies the variance. The loop does not stop at a match, so the last one counts.
      for (std::size_t r = std::max<std::int32_t>(m.NFIXED, 0); r < m.MODELTERMS.size(); ++r)
        if (std::abs(m.MODELTERMS[r].real(model::TermWord::kResult1) - d) < 0.1) {
          s[b] = m.MODELTERMS[r].real(model::TermWord::kResult2);
          f[b] = d;
        }
      out << "      " << fmtF(d, 0, 1) << " denominator degrees of freedom for "
          << jobcontrol::padText(model::VNAME(job, termVar), 40) << '\n';
      critical(static_cast<float>(d));
    }
    if (a2 > 0 && resDF > 0) {
      // Differences between levels of both factors: Satterthwaite's approximation.
      int coarse;
      float P, nu, sameDF;
      if (f[1] <= f[0]) {
        coarse = 1;
        P = static_cast<float>((size[0] - 1) * s[0]);
        // The factor with fewer degrees of freedom is the coarse one. With 4 levels, variance 2
        // and 27 df for the first factor, and variance 10 and 6 df for the second, P = 3 * 2 = 6
        // and nu = 16 * 16 / (100 / 6 + 36 / 27) = 256 / 18, about 14.2. Contrasts within one
        // coarse level keep the 27.
        nu = static_cast<float>((s[1] + P) * (s[1] + P) / (s[1] * s[1] / f[1] + P * P / f[0]));
        sameDF = static_cast<float>(f[0]);
      } else {
        coarse = 0;
        P = static_cast<float>((size[1] - 1) * s[1]);
        nu = static_cast<float>((s[0] + P) * (s[0] + P) / (s[0] * s[0] / f[0] + P * P / f[1]));
        sameDF = static_cast<float>(f[1]);
      }
      out << "      \n      " << fmtF(sameDF, 0, 1) << " denominator degrees of freedom for contrasts with same "
          << trimmed(model::VNAME(job, a[coarse])) << '\n';
      out << "      " << fmtF(nu, 0, 1) << " denominator degrees of freedom for all other contrasts\n";
      critical(nu);
    }
  }
};

void writeTdiff(Job& job, const BLOCKVIEW& b, double SIGMA2, std::int32_t a1, std::int32_t a2,
                const MULTIPLECOMPARISONS& mc, std::ostream& out) {
  const std::int64_t n = b.m - 1;
  out << "\n Predicted values and TDIFF matrix. \n";
  if (a2 > 0) out << "\n Denominator DF lie between :\n";
  // Both markers are -1 when the table has more than two dimensions, and no degrees of freedom are
  // then given.
  if (a1 != -1 || a2 != -1) DfLines{job, out, n, mc}.write(a1, a2, SIGMA2);
  out << "      \n";
  std::vector<double> row;
  for (std::int64_t i = 1; i <= n; ++i) {
    row.clear();
    for (std::int64_t j = 1; j < i; ++j) {
      // Two predictions that move together can have a difference with zero variance, or slightly
      // below zero after rounding. The floor keeps the square root and the division defined for a
      // positive SIGMA2.
      const double v = std::max(kDifferenceFloor, b.V(i, i) + b.V(j, j) - 2.0 * b.V(i, j));
      // The sign is that of the row's prediction minus the column's. Row 1 has no earlier
      // prediction to compare with, so it shows its value alone.
      row.push_back((b.value(i) - b.value(j)) / std::sqrt(v * SIGMA2));
    }
    matrixRow(out, b.value(i), row, 2);
  }
}

void writeSed(const BLOCKVIEW& b, double SIGMA2, std::ostream& out) {
  const std::int64_t n = b.m - 1;
  out << "\n Predicted values and SED matrix.\n";
  SEDCLASSES classes;
  std::vector<double> row;
  for (std::int64_t i = 1; i <= n; ++i) {
    row.clear();
    // Rounding can push a variance just below zero, so it is cut off at zero before the root is
    // taken.
    for (std::int64_t j = 1; j < i; ++j)
      row.push_back(std::sqrt(std::max(0.0, (b.V(i, i) + b.V(j, j) - 2.0 * b.V(i, j)) * SIGMA2)));
    // The first and last values of the row stand for its size, so the decimals may change from row
    // to row. A value of 60 gives two decimals and one of 1200 gives none.
    const double M = row.empty() ? 0.0 : std::max(row.front(), row.back());
    matrixRow(out, b.value(i), row, M > 999 ? 0 : M > 50 ? 2 : 4);
    for (double x : row) classes.add(x);
  }
  const std::string summary = classes.summary();
  if (!summary.empty()) out << summary << '\n';
}

}  // namespace

std::string VPVFILENAME(const std::string& stem, std::int32_t k) {
  // Statements 1 to 9 take their digit, 11 to 20 the letters from A; statement 10 takes
  // the digit 0, which no other statement uses.
  const char c = k <= 9 ? static_cast<char>('0' + k) : k == 10 ? '0' : static_cast<char>('A' + (k - 11));
  // Statement 12, for example, writes to the stem followed by _VPV_B.bin.
  return stem + "_VPV_" + c + ".bin";
}

// Groups values that differ by less than two percent, so that a large matrix can be summed up in
// one line. A value joins the first class that fits, even if a later one is closer.
void SEDCLASSES::add(double x) {
  if (classes.empty()) {
    classes.push_back({x, x, 1.0});
    return;
  }
  std::size_t nearest = 0;
  double best = -1.0;
  for (std::size_t u = 0; u < classes.size(); ++u) {
    // The comparison is with the value that founded the class, not with its mean, so a class does
    // not drift as it grows. A class founded by 0.500 accepts 0.509, at 1.8%, but not 0.511, at
    // 2.2%.
    const double rel = std::abs(x / classes[u].representative - 1.0);
    if (rel < static_cast<double>(kSameClass)) {
      classes[u].sum += x;
      classes[u].count += 1.0;
      return;
    }
    if (best < 0.0 || rel < best) best = rel, nearest = u;
  }
  if (classes.size() < kMaxClasses) {
    // A new class goes before the first larger one, which keeps the list ascending; summary()
    // relies on that order when it joins neighbours.
    auto at = std::find_if(classes.begin(), classes.end(), [&](const Class& c) { return c.representative > x; });
    classes.insert(at, {x, x, 1.0});
    return;
  }
  // With the list full, the value is still counted, so the counts add up to the number of
  // differences given.
  classes[nearest].sum += x;
  classes[nearest].count += 1.0;
}

std::string SEDCLASSES::summary() const {
  if (classes.empty()) return std::string();
  std::vector<double> mean, count;
  for (const Class& c : classes) {
    mean.push_back(c.sum / c.count);
    count.push_back(c.count);
  }
  const std::size_t e = classes.size();
  std::size_t j = 0;
  // Very small values can differ by more than two percent and still be nearly equal in absolute
  // terms. Such classes at the low end are joined: counts of 3 and 5 become 8, shown with the mean
  // of the last class joined. The loop stops at the first real gap.
  while (j + 1 < e && mean[j + 1] < mean[j] + 0.0001) {
    count[j + 1] += count[j];
    ++j;
  }
  const int decimals = mean[e - 1] > 10 ? 3 : 6;
  std::string line = " Distribution of SED values ";
  for (std::size_t c = j; c < e; ++c) line += fmtF(mean[c], 11, decimals) + fmtI(std::llround(count[c]), 4);
  return line;
}

// The coefficients lie contrast after contrast, n for each, in the order of the predictions. The
// block must hold the full matrix, because covariances enter the standard error.
void WRITECONTRASTS(Job& job, const double* coefficients, std::int64_t n, std::int64_t ncontrasts,
                    const BLOCKVIEW& b, double SIGMA2) {
  std::ostream& out = jobcontrol::CHANNEL(job, kKpv);
  out << "\n    Contrast  Stnd_Error t-value    Coefficients\n";
  for (std::int64_t c = 0; c < ncontrasts; ++c) {
    const double* a = coefficients + c * n;
    double estimate = 0.0, variance = 0.0;
    for (std::int64_t i = 1; i <= n; ++i) {
      estimate += a[i - 1] * b.value(i);
      // Sums the quadratic form over the lower triangle, counting each covariance twice.
      // Coefficients 1 and -1 with variances 4 and 4 and covariance 1 give 4 + 4 - 2 = 6, the
      // variance of a plain difference.
      variance += a[i - 1] * a[i - 1] * b.V(i, i);
      for (std::int64_t j = 1; j < i; ++j) variance += 2.0 * a[i - 1] * a[j - 1] * b.V(i, j);
    }
    const double se = std::sqrt(std::max(0.0, SIGMA2 * variance));
    // A contrast with zero standard error gets a t-value of 0 instead of a division by zero.
    out << fmtF(estimate, 12, 4) << fmtF(se, 12, 4) << fmtF(se > 0.0 ? estimate / se : 0.0, 8, 2);
    if (n <= 5) {
      for (std::int64_t i = 0; i < n; ++i) out << fmtF(a[i], 10, 3);
    } else {
      // Longer contrasts show the first four coefficients and the last, which keeps the line
      // short.
      for (std::int64_t i = 0; i < 4; ++i) out << fmtF(a[i], 10, 3);
      out << " ... " << fmtF(a[n - 1], 10, 3);
    }
    out << '\n';
  }
}

// Coefficients beyond the last whole contrast are not used; a count that is not a multiple of
// the number of predictions is most likely a mistyped list, so it is warned of beside the table
// and among the job's messages.
namespace {
void warnUnusedCoefficients(Job& job, std::int32_t k, std::int64_t count, std::int64_t n, std::ostream& out) {
  const std::string text = "PREDICT statement " + std::to_string(k) + ": " + std::to_string(count) +
                           " !CONTRAST coefficients for " + std::to_string(n) + " predictions; last " +
                           std::to_string(count % n) + " unused";
  out << " Warning: " << text << '\n';
  jobcontrol::QUEUEMESSAGE(job, text, jobcontrol::kWarning);
}
}  // namespace

// The option bits are independent, and each requested section is written in this fixed order
// whatever the order of the request. The two-stage option alone adds nothing here, as its weights
// are already in the main table.
void WRITESED(Job& job, std::int32_t k, const BLOCKVIEW& b, double SIGMA2, std::int32_t a1, std::int32_t a2,
              const MULTIPLECOMPARISONS& mc) {
  PREDSTATE& p = job.pred;
  std::ostream& out = jobcontrol::CHANNEL(job, kKpv);
  const std::int32_t options = p.stmt(k, kOptions);
  const std::int64_t n = b.m - 1;
  if (options & kOptVpv) writeVpv(job, k, b, SIGMA2, out);
  if (options & kOptTdiff) writeTdiff(job, b, SIGMA2, a1, a2, mc, out);
  if (options & kOptSed) writeSed(b, SIGMA2, out);
  if (options & kOptMarginal) out << "\n Marginal means not yet available.\n";
  if (options & kOptMarginalContrast) out << "\n Marginal contrasts not yet available.\n";
  // The test on n also protects the division and the remainder below.
  if ((options & kOptContrast) && p.stmt(k, kContrasts) > 0 && n >= 1) {
    const std::int32_t at = p.stmt(k, kContrasts);
    // The first workspace element holds the number of coefficients and the list follows it. Seven
    // coefficients for three predictions give two contrasts, and the last one is reported as
    // unused.
    const auto count = static_cast<std::int64_t>(job.work.R(at));
    WRITECONTRASTS(job, job.work.RPTR(at + 1), n, count / n, b, SIGMA2);
    if (count % n != 0) warnUnusedCoefficients(job, k, count, n, out);
  }
}

}  // namespace korvane::predict
