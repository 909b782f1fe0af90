// Hat values, the residual file with fitted values, the binary residual file and the
// fixed-effect variance file.
#include "report/residuals.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <ostream>
#include <string>

#include "jobcontrol/channels.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/output.h"
#include "kernels/kernels.h"
#include "reml/glm.h"
#include "report/solutions.h"
#include "report/textplot.h"
#include "solver/solver.h"

namespace korvane::report {

using datainput::VarWord;
using jobcontrol::CHANNEL;
using kernels::PACKEL;
using model::ResponseWord;
using model::TermWord;

namespace {

// Design row r (1-based): its response entry at index b - 1, model entries b .. e - 2.
struct Row {
  std::int64_t b, e;
};
// Pointers are 1-based positions: with 1 and 5 for row 1, the response is at index 0 and the model
// entries at 1 to 3, which is e - b - 1 = 3 of them.
Row designRow(const model::DESIGNSTORE& d, std::int64_t r) { return {d.DESIGNPTR[r - 1], d.DESIGNPTR[r]}; }

// Residuals with their largest value decide the decimals of the whole file.
int residualDecimals(const double* resid, std::int64_t n) {
  // A largest value of 0.8 gives 7 decimals, 12.5 gives 4 and 1000 gives 0. Without rows the start
  // value stands and the result is 7.
  double big = -1e300;
  for (std::int64_t r = 0; r < n; ++r) big = std::max(big, resid[r]);
  return big < 1 ? 7 : big < 1000 ? 4 : 0;
}

// The "mv" term's equations start after base b; 0 when the model has none.
std::int32_t missingValueBase(Job& job) {
  // Counting starts at 1 because model equations begin at 2. With terms of sizes 1 and 3 ahead of
  // "mv" the result is 5, so its first equation is 6. A found base is thus at least 1 and cannot
  // be confused with the 0 for no such term.
  std::int32_t b = 1;
  for (const auto& t : job.model.MODELTERMS) {
    const std::int32_t v = std::abs(t.word(TermWord::kVariable));
    const bool named = v >= 1 && v <= static_cast<std::int32_t>(job.data.VARTABLE.size()) &&
                       jobcontrol::trimRight(job.data.VARTABLE[v - 1].NAME) == "mv";
    if (named) return b;
    // Terms with these two links do not advance the base; counting their sizes would shift every
    // missing-value estimate read through it.
    if (t.word(TermWord::kLink) != -3 && t.word(TermWord::kLink) != model::kLinkAnd)
      b += t.word(TermWord::kSize);
  }
  return 0;
}

// The data-scale columns of a GLM line: observed value, fitted mean, raw residual, weight.
std::string glmColumns(const reml::GLMSTATE& g, std::int64_t r, double eta, std::int32_t ntraits,
                       int dec, const std::string& sep) {
  // Rows run through the traits in turn, so with 2 traits row 5 uses the first code. GLMOBS holds
  // two values a row, of which the first is the observation.
  const std::int32_t code = g.CODE[(r - 1) % ntraits];
  const double y = g.GLMOBS[2 * (r - 1)];
  const double mu = reml::GLMINVLINK(code, eta).mu;
  return sep + fmtFWide(y, 12, dec) + sep + fmtFWide(mu, 12, dec) + sep + fmtFWide(y - mu, 12, dec) +
         sep + fmtFWide(g.GLMWEIGHTS[r - 1], 12, 5);
}

}  // namespace

// Forms the quadratic form w' C^-1 w from one triangle: squares go to `sum`, products of an entry
// with earlier ones to `total`, which is doubled at the end. The column numbers of a design row
// must ascend, since the stored inverse rows are searched by a merge that never steps back.
void HATVALUES(const RESIDINPUT& in, const double* resid, double* hat) {
  const model::DESIGNSTORE& d = *in.design;
  const std::int64_t rows = d.ROWS();
  for (std::int64_t r = 1; r <= rows; ++r) {
    hat[r - 1] = 0.0;
    if (resid[r - 1] == MISSINGVALUE8) continue;
    const Row row = designRow(d, r);
    const std::int32_t* col = d.DESIGNCOL.data() + row.b;
    const double* val = d.DESIGNVAL.data() + row.b;
    const std::int64_t cnt = row.e - row.b - 1;
    double total = 0.0, sum = 0.0;
    for (std::int64_t a = 0; a < cnt; ++a) {
      const std::int32_t e = col[a];
      const double x = val[a];
      // Column numbers below 2 are not model equations, and a zero diagonal marks a singular one;
      // neither contributes.
      if (e < 2 || e > in.NEXTEQN || in.vdiag[e - 1] == 0.0) continue;
      // Dense equations read the packed inverse directly. As columns ascend, the earlier entries
      // of the row are dense too.
      if (e <= in.NDENSE) {
        sum += x * x * PACKEL(in.dense, e, e);
        double s = 0.0;
        for (std::int64_t t = 0; t < a; ++t)
          if (col[t] >= 2 && in.vdiag[col[t] - 1] != 0.0) s += val[t] * PACKEL(in.dense, e, col[t]);
        total += x * s;
        continue;
      }
      // Row e of the stored inverse against the earlier entries, both ascending.
      std::int64_t k = in.CIROWPTR[e - 1] + 1;
      const std::int64_t hi = in.CIROWPTR[e];
      // The loop includes t == a because the diagonal is itself an element of the stored row.
      for (std::int64_t t = 0; t <= a; ++t) {
        const std::int32_t et = col[t];
        if (et < 2 || in.vdiag[et - 1] == 0.0) continue;
        while (k <= hi && in.ciIW[2 * k - 1] < et) ++k;
        // The stored row is exhausted, so the remaining entries add nothing; likewise a column
        // absent from it counts as zero.
        if (k > hi) break;
        if (in.ciIW[2 * k - 1] != et) continue;
        if (t == a)
          sum += x * x * in.ciValue[k - 1];
        else
          total += in.ciValue[k - 1] * x * val[t];
      }
    }
    // For w = (1, 2), diagonal 0.3 and 0.1 and off-diagonal 0.05: sum = 0.7, total = 0.1 and the
    // hat value is 0.9.
    hat[r - 1] = 2 * total + sum;
  }
}

// Fills `fitted` row by row while writing the lines; the plot and graphs at the end read it, so
// they must follow the loop. `hat` must already hold the values from HATVALUES.
void WRITERESID(Job& job, const RESIDINPUT& in, const double* resid, const double* hat,
                double* fitted, std::int32_t r) {
  const model::DESIGNSTORE& d = *in.design;
  const std::int64_t rows = d.ROWS();
  const std::string sep = ",\t";
  jobcontrol::OPENOUTPUT(job, kKsy);
  const std::string binName = std::string(jobcontrol::trimRight(job.files.OUTSTEM)) + "_RES.bin";
  const std::int32_t nfields = job.data.NFIELDS;
  std::optional<jobcontrol::ResultFile> bin;
  if (r > 0) {
    CHANNEL(job, kKsr) << "Note: " << binName << " holds " << nfields << " data values and the residuals\n";
    bin.emplace(binName);
  }
  std::int32_t b = missingValueBase(job);
  const bool mv = b > 0;
  const int dec = residualDecimals(resid, rows);
  std::ostream& ksy = CHANNEL(job, kKsy);
  const bool glm = in.glm != nullptr && in.glm->active();
  ksy << "Record, Response, PValue, Residual, HatValue"
      << (glm ? ", Observed, Mu, RawResidual, Weight" : "") << '\n';
  std::vector<float> record(static_cast<std::size_t>(nfields) + 1);
  for (std::int64_t k = 1; k <= rows; ++k) {
    const std::int32_t rec = in.records[k - 1];
    const double y = d.DESIGNVAL[designRow(d, k).b - 1];
    double f;
    // Each such row takes the next "mv" solution, so b advances once per row and the design rows
    // must come in the order of those equations.
    if (mv && (rec < 0 || y == MISSINGVALUE8)) {
      ++b;
      f = in.soln[b - 1];
    } else if (y == MISSINGVALUE8 || resid[k - 1] == MISSINGVALUE8) {
      f = MISSINGVALUE8;  // a missing response has no fitted value
    } else {
      f = y - resid[k - 1];
    }
    fitted[k - 1] = f;
    const std::string fittedText = f == MISSINGVALUE8 ? std::string("NA") : fmtFWide(f, 12, dec);
    std::string line = jobcontrol::fmtI(rec, 8) + sep + fmtFWide(y, 12, dec) + sep + fittedText +
                       sep + fmtFWide(resid[k - 1], 12, dec) + sep + fmtFWide(hat[k - 1], 12, 5);
    // The data-scale mean of a marginal fit is that of its fixed terms.
    if (glm && f != MISSINGVALUE8)
      line += glmColumns(*in.glm, k, in.glm->marginal ? reml::GLMMARGINALPREDICTOR(job, d, in.soln, k) : f,
                         job.model.NTRAITS, dec, sep);
    // Drops the padding of the fixed-width numbers; the tabs of the separators stay.
    line.erase(std::remove(line.begin(), line.end(), ' '), line.end());
    ksy << line << '\n';
    if (r > 0) {
      // A row without a data record still writes a full set of fields, all missing, so that every
      // binary record has the same length.
      for (std::int32_t f2 = 0; f2 < nfields; ++f2)
        record[f2] = rec >= 1 ? job.data.DATAARRAY[static_cast<std::size_t>(rec - 1) * nfields + f2]
                              : static_cast<float>(MISSINGVALUE);
      record[nfields] = static_cast<float>(resid[k - 1]);
      // Raw floats in the machine's byte order, the residual last: 5 data fields make records of 6
      // floats.
      bin->write(reinterpret_cast<const char*>(record.data()), static_cast<std::streamsize>(record.size() * sizeof(float)));
      if (k <= 4) {
        std::string t;
        for (std::size_t v = 0; v < record.size(); ++v) t += jobcontrol::fmtF(record[v], 7, 1);
        CHANNEL(job, kKsl) << t << '\n';
      }
    }
  }
  jobcontrol::CLOSECHANNEL(job, kKsy);
  if (bin && jobcontrol::FINISHRESULT(job, *bin))
    CHANNEL(job, kKsr) << jobcontrol::fmtI(rows, 8) << " binary records written.\n";
  // Becomes -1 when the minimum of the first response variable is positive. The character plot
  // takes the number, the graph routine just whether it is nonzero.
  std::int32_t option = 0;
  if (!job.model.RESPONSES.empty()) {
    const std::int32_t v = job.model.RESPONSES[0].word(ResponseWord::kVariable);
    if (v >= 1 && v <= static_cast<std::int32_t>(job.data.VARTABLE.size()) &&
        job.data.VARTABLE[v - 1].real(VarWord::kMinimum) > 0.0f)
      option = -1;
  }
  TEXTPLOT(job, std::span<const double>(fitted, rows), std::span<const double>(resid, rows), rows,
           "Fitted Value", "Residual    ", "Plot of Residuals", option);
  if (job.routines.RESIDUALGRAPHS) job.routines.RESIDUALGRAPHS(job, d, fitted, resid, option != 0);
}

// Equation 1 is left out, so rows and columns start at 2 and just the lower triangle is written.
void WRITEKVB(Job& job, const RESIDINPUT& in) {
  jobcontrol::OPENOUTPUT(job, kKvb);
  std::ostream& out = CHANNEL(job, kKvb);
  for (std::int32_t r = 2; r <= in.NDENSE; ++r) {
    for (std::int32_t c = 2; c <= r; ++c) {
      out << jobcontrol::fmtG(static_cast<float>(in.SIGMA2 * PACKEL(in.dense, r, c)), 14, 6);
      // Columns 2 to 7 fill the first line, and each matrix row ends its own line. Row 9 thus
      // takes two lines, of six and two values.
      if ((c - 1) % 6 == 0 || c == r) out << '\n';
    }
  }
  jobcontrol::CLOSECHANNEL(job, kKvb);
  std::int32_t m = 0;
  for (std::int32_t r = 2; r <= in.NDENSE; ++r)
    if (in.vdiag[r - 1] != 0.0) ++m;
  // Scaling an m by m matrix by SIGMA2 adds m ln(SIGMA2) to its log-determinant, so m counts the
  // non-singular equations alone. With m = 3, SIGMA2 = 2 and LOGDETX = 5 the result is 2.079 - 5 =
  // -2.921.
  const double v = m * std::log(in.SIGMA2) - static_cast<double>(static_cast<float>(in.LOGDETX));
  CHANNEL(job, kKsr) << "  LogDet((X'H^-1X)^-1)  " << jobcontrol::shortestNumber(v) << '\n';
}

}  // namespace korvane::report
