// Polynomial and Legendre terms pol(v,k) and leg(v,k): normalised Legendre polynomials of the
// covariate mapped onto [-1, 1].
#include "model/polynomials.h"

#include <cmath>
#include <ostream>
#include <string>

#include "jobcontrol/channels.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/workspace.h"
#include "model/deps.h"
#include "model/splines.h"

namespace korvane::model {

using datainput::VarWord;

namespace {

// One table row in the layout (F10.3, 8F9.5), the layout starting again for each further
// group of eight values.
void writePolyRow(std::ostream& out, const double* row, int ncol) {
  out << jobcontrol::fmtF(row[0], 10, 3);
  for (int c = 1; c < ncol; ++c) {
    const int item = c;  // position of this value in the repeated 9-item layout
    if (item % 9 == 0) {
      out << '\n' << jobcontrol::fmtF(row[c], 10, 3);
    } else {
      out << jobcontrol::fmtF(row[c], 9, 5);
    }
  }
  out << '\n';
}

}  // namespace

bool POLYDEGREE(std::string_view name, int& k) {
  k = 1;
  const std::size_t close = name.find(')');
  std::size_t sep = name.find(',');
  if (sep == std::string_view::npos) sep = name.find(' ');
  // The separator must follow "pol(" plus at least one character of the variable name.
  if (sep == std::string_view::npos || close == std::string_view::npos || sep < 5 || sep >= close)
    return true;
  std::size_t p = sep + 1;
  while (p < close && name[p] == ' ') ++p;
  int sign = 1;
  if (p < close && name[p] == '-') {
    sign = -1;
    ++p;
  }
  int value = 0, digits = 0;
  for (; p < close && name[p] >= '0' && name[p] <= '9' && digits < 6; ++p, ++digits)
    value = value * 10 + (name[p] - '0');
  while (p < close && name[p] == ' ') ++p;
  if (digits == 0 || p != close || value == 0) return false;
  k = sign * value;
  return true;
}

void ORTHOCOLUMNS(Job& job, double* table, std::int64_t n, int ncol, int k, const double* u) {
  const double mid = (u[0] + u[n - 1]) / 2.0;
  const double scale = 2.0 / (u[n - 1] - u[0]);
  const int degree = std::abs(k);
  const int first = k >= 1 ? 0 : 1;  // lowest polynomial degree in the table
  std::ostream& ksx = jobcontrol::CHANNEL(job, kKsx);
  for (std::int64_t i = 0; i < n; ++i) {
    double* row = table + i * ncol;
    row[0] = u[i];
    const double x = (u[i] - mid) * scale;
    double pPrev = 1.0, p = x;  // P_{p-1} and P_p by the three-term recurrence
    for (int deg = 0; deg <= degree; ++deg) {
      double value;
      if (deg == 0) {
        value = 1.0;
      } else if (deg == 1) {
        value = x;
      } else {
        const double next = ((2.0 * deg - 1.0) * x * p - (deg - 1.0) * pPrev) / deg;
        pPrev = p;
        p = next;
        value = next;
      }
      if (deg >= first) row[1 + deg - first] = value * std::sqrt(deg + 0.5);
    }
    writePolyRow(ksx, row, ncol);
  }
}

void FORMPOLY(Job& job, std::int32_t e) {
  const std::string name = VNAME(job, e);
  int k = 1;
  if (!POLYDEGREE(name, k)) {
    jobcontrol::QUEUEMESSAGE(job, "Failed to parse " + name, jobcontrol::kAbort);
    return;
  }
  const std::int32_t v = VWORD(job, e, VarWord::kTable);
  FACTORORDERWARNINGS(job, v, e);
  const DistinctValues d =
      DISTINCTWALK(COVARIATEVALUES(job, v, VWORD(job, e, VarWord::kColumn)), NRECORDS(job));
  const auto n = static_cast<std::int64_t>(d.u.size());
  // The mapping onto [-1, 1] needs a range.
  if (n < 2) {
    jobcontrol::QUEUEMESSAGE(job, VNAME(job, v) + " has " + (n == 0 ? "no values" : "a single value") +
                                      ": cannot form " + name.substr(0, 40), jobcontrol::kAbort);
    return;
  }
  const int ncol = POLYCOLUMNS(k) + 1;
  // Slice: a spare word, the record-map word, the count word, the rows and a spare word.
  const std::int64_t first = jobcontrol::TAKERWORK(job, 3 + n * ncol);
  if (first == 0) return;
  const std::int64_t P = first + 1;
  if (!STOREBASISMAP(job, P, n, d.recordIndex)) return;
  VWORD(job, e, VarWord::kMissing) = static_cast<std::int32_t>(P);
  VLEVELS(job, e) = ncol - 1;
  jobcontrol::CHANNEL(job, kKsx) << "\n     Legendre polynomial coefficients for " << name << '\n';
  ORTHOCOLUMNS(job, job.work.RPTR(P + 1), n, ncol, k, d.u.data());
}

}  // namespace korvane::model
