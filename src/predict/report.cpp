// The predicted-value file (.kpv): per statement the notes on how each prediction factor was
// treated, the model terms used or ignored, one row per predicted cell (prediction, standard
// error, optional two-stage weight, estimability code and the cell's labels) and the
// average standard error of difference; the option sections follow (see sed.cpp). The same
// predictions go to the XML report and the R file as one "Predict" item per statement.
#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "datainput/records.h"
#include "jobcontrol/channels.h"
#include "jobcontrol/constants.h"
#include "jobcontrol/format.h"
#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "jobcontrol/rfile.h"
#include "jobcontrol/xml.h"
#include "kernels/kernels.h"
#include "model/deps.h"
#include "predict/internal.h"
#include "predict/predict.h"

namespace korvane::predict {

using jobcontrol::fmtF;
using jobcontrol::fmtG;
using jobcontrol::fmtI;

namespace {

std::string trimmed(std::string_view s) { return std::string(jobcontrol::trimRight(s)); }

// A text of blanks alone comes back empty; without the npos test, substr would throw on it.
std::string unpadded(std::string_view s) {
  const std::size_t first = s.find_first_not_of(' ');
  return first == std::string_view::npos ? std::string() : trimmed(s.substr(first));
}

// The decimals of a row by the size of its variance (not of its standard error).
int decimalsFor(double variance) { return variance < 10.0 ? 5 : variance < 1000.0 ? 3 : 2; }

// Reads the kAverage weights of factor j from the real workspace and sets them ten to a line.
// Twelve weights give a line of ten and a line of two, and the last weight ends its line even when
// that line is short. A position of zero or less means there are no weights to show and yields an
// empty string, so the caller's note then stands alone.
std::string weightLines(Job& job, PREDSTATE& p, std::int32_t k, std::int32_t j) {
  const std::int32_t n = p.slotWord(k, j, kAverage);
  const std::int32_t at = p.slotWord(k, j, kWeights);
  std::string out;
  if (at <= 0) return out;
  for (std::int32_t i = 0; i < n; ++i) {
    out += fmtF(job.work.R(at + i), 8, 3);
    if ((i + 1) % 10 == 0 || i + 1 == n) out += '\n';
  }
  return out;
}

// One statement of the report.
struct StatementReport {
  // The job, the comparison functions and the stream are held by reference and must outlive the
  // object. WRITEPREDICT builds a fresh object for each statement, so heading, labelled and rRows
  // start empty each time.
  StatementReport(Job& j, std::int32_t statement, double s2, const MULTIPLECOMPARISONS& m, std::ostream& o)
      : job(j), p(j.pred), k(statement), SIGMA2(s2), mc(m), out(o) {}

  Job& job;
  PREDSTATE& p;
  std::int32_t k;
  // The variances in the result block are unscaled, so each use of b.V or b.variance in this
  // struct multiplies by this factor.
  double SIGMA2;
  const MULTIPLECOMPARISONS& mc;
  std::ostream& out;
  // The order here fixes the order of the heading, of the texts from rowLevels and of the R column
  // names; the three must stay in step.
  std::vector<std::int32_t> labelled;  // classify factors shown as columns
  std::string heading;
  // Zero means that no such factor was found. Both become -1 when the cells are not a plain
  // one-way or two-way table, which makes the TDIFF section leave out its degrees of freedom.
  std::int32_t a1 = 0, a2 = 0;         // the classify pair of the SED section
  bool traitColumn = false;

  std::string name(std::int32_t j) { return model::VNAME(job, p.slotWord(0, j, kVariable)); }
  // The sign of the mark is ignored here because SETUPPREDICT replaces the marks of classify
  // factors by their absolute values.
  bool inSet(std::int32_t j) { return p.slotWord(k, j, kListLink) != 0 && std::abs(p.slotWord(k, j, kListMark)) > 1; }

  void note(std::int32_t j, const std::string& text) { out << "   " << name(j) << text << '\n'; }
  void averaged(std::int32_t j) {
    note(j, " is averaged. ");
    out << weightLines(job, p, k, j);
  }
  void predictedAt(std::int32_t j, double x) {
    out << "   " << name(j) << " is predicted at value " << fmtF(x, 0, 4) << '\n';
  }

  // Handles the factors that define the cells and marks them done, so that notesPass skips them. A
  // last factor with averaging weights is left unmarked on purpose: it forms no column, and
  // notesPass then writes its weights.
  void classifyPass(std::vector<bool>& done) {
    const std::vector<std::int32_t> classified = CLASSIFYFACTORS(p, k);
    std::int32_t columns = 0;
    for (std::size_t g = 0; g < classified.size(); ++g) {
      const std::int32_t j = classified[g];
      if (g + 1 == classified.size() && p.slotWord(k, j, kAverage) >= 1) break;  // averaged within rows
      done[j] = true;
      const std::int32_t count = p.slotWord(k, j, kCount);
      if (count == 1) {
        const std::int32_t at = p.slotWord(k, j, kValues);
        // A factor held at one value gets a note instead of a column. The value comes from the
        // statement's list when there is one, otherwise from the mean kept for the variable.
        predictedAt(j, at > 0 ? job.work.R(at) : model::VREAL(job, p.slotWord(0, j, kVariable), datainput::VarWord::kMean));
        continue;
      }
      heading += '\t' + name(j);
      labelled.push_back(j);
      const std::int32_t v = p.slotWord(0, j, kVariable);
      // One column sets a1 and a second sets a2. From the third on both stay at -1, since the
      // degrees-of-freedom lines deal with two factors at most.
      if (++columns == 1) a1 = v;
      else if (columns == 2) a2 = v;
      else a1 = a2 = -1;
    }
  }

  // Explains the factors that classifyPass left over. The tests run from the most specific to the
  // most general and each ends the factor's turn, so their order decides which note is written.
  void notesPass(std::vector<bool>& done) {
    const bool traits = job.model.NTRAITS >= 2;
    for (std::int32_t j = 1; j <= p.NPFAC(); ++j) {
      if (done[j]) continue;
      const bool isTrait = p.slotWord(0, j, kColumn) == 0;
      const std::int32_t count = p.slotWord(k, j, kCount);
      const std::int32_t average = p.slotWord(k, j, kAverage);
      // With several traits and no trait values given, the responses become a column of their own
      // unless averaging was asked for. That column adds a dimension to the table, so the SED pair
      // is dropped.
      if (traits && isTrait && count == 0) {
        if (average == 0) {
          heading += '\t' + name(j);
          traitColumn = true;
          a1 = a2 = -1;
        } else {
          averaged(j);
        }
        continue;
      }
      if (count >= 2) {  // the last classify factor, averaged within the rows
        averaged(j);
        continue;
      }
      if (inSet(j)) {  // averaged over the combinations that occur
        averaged(j);
        continue;
      }
      const std::int32_t v = p.slotWord(0, j, kVariable);
      // A single level marks a covariate here, which is held at its mean rather than averaged.
      if (p.slotWord(0, j, kLevels) == 1) {
        if (!isTrait) predictedAt(j, model::VREAL(job, v, datainput::VarWord::kMean));
      } else if (p.slotWord(0, j, kFixedVar) == 0 && p.slotWord(0, j, kRandomVar) > 0) {
        if (average == 0) {
          if (!isTrait) note(j, " is ignored. ");
        } else {
          averaged(j);
        }
      } else if (p.slotWord(0, j, kFixedVar) > 0) {
        if (!isTrait) note(j, " is averaged. ");
        out << weightLines(job, p, k, j);
      }
    }
  }

  // Writes whichever list is shorter, the terms used or the terms ignored. With seven terms, three
  // positive entries list the used terms, because 3 <= 7 / 2 in integer division, while four list
  // the ignored ones.
  void termUse() {
    const std::int32_t list = p.stmt(k, kTermUse);
    if (list <= 0) return;
    const auto& entries = p.TERMUSE[list - 1];
    const auto nterms = static_cast<std::int32_t>(job.model.MODELTERMS.size());
    std::int32_t used = 0;
    for (std::int32_t e : entries) used += e > 0;
    const bool listUsed = used <= nterms / 2;
    for (const auto& t : job.model.MODELTERMS) {
      const std::int32_t v = std::abs(t.word(model::TermWord::kVariable));
      // A term that the list does not name counts as used, the same default that RowBuilder
      // applies when it forms the rows.
      bool isUsed = true;
      for (std::int32_t e : entries)
        if (std::abs(e) == v) isUsed = e > 0;
      if (isUsed == listUsed)
        out << "  " << (listUsed ? " using model term " : " ignoring model term ") << model::VNAME(job, v) << '\n';
    }
  }

  // Weights for a second-stage analysis: the inverse of the predictions' variance matrix.
  std::vector<double> twoStageWeights(const BLOCKVIEW& b, std::int64_t n) {
    // The lower triangle is packed row by row, so element (i, j) lies at i(i-1)/2 + j - 1. For n =
    // 3 the diagonal sits at 0, 2 and 5, which is where the weights are picked up after the
    // inversion.
    std::vector<double> A(static_cast<std::size_t>(n * (n + 1) / 2));
    for (std::int64_t i = 1; i <= n; ++i)
      for (std::int64_t j = 1; j <= i; ++j) A[i * (i - 1) / 2 + j - 1] = SIGMA2 * b.V(i, j);
    double logdet = 0.0;
    std::int32_t info = 0;
    kernels::SETPACKOFF(static_cast<std::int32_t>(n + 1));
    kernels::PACKEDPDINV(job, A.data(), static_cast<std::int32_t>(n), logdet, info);
    std::vector<double> w(n, 0.0);
    // The weight is the diagonal element of the inverse. When the inversion reports a problem,
    // each weight is written as zero, so the column is still present in the table.
    for (std::int64_t i = 1; i <= n; ++i) w[i - 1] = info == 0 ? A[i * (i + 1) / 2 - 1] : 0.0;
    return w;
  }

  // The texts of the cell's classify factors, as PREDLABEL lays them out, and its response
  // when the responses form a column.
  std::vector<std::string> rowLevels() {
    // Reads the pseudo record as the walker left it, so it must be called after walker.next() for
    // the same row. Element 0 of the record holds the response number, counted from 1.
    std::vector<std::string> levels;
    for (std::int32_t j : labelled) {
      const std::int32_t column = p.slotWord(0, j, kColumn);
      levels.push_back(PREDLABEL(job, p.slotWord(0, j, kVariable), p.PREDRECORD[column], p.slotWord(k, j, kCount)));
    }
    if (traitColumn) {
      const auto t = static_cast<std::int32_t>(p.PREDRECORD[0]);
      levels.push_back(model::VNAME(job, job.model.RESPONSES[t - 1].word(model::ResponseWord::kVariable)));
    }
    return levels;
  }

  // The estimability code and the texts, TAB-separated, as the row of the .kpv ends.
  static std::string rowLabel(bool ne, const std::vector<std::string>& levels) {
    std::string text = ne ? "  *  " : "  E  ";
    for (const std::string& level : levels) text = trimmed(text) + '\t' + level;
    return trimmed(text);
  }

  // The two passes must come before the table, because they build the heading and the column list
  // that the rows, the XML element and the R frame rely on. The notes are written to the stream as
  // they are found.
  void write() {
    out << "   \n  " << " ---- ---- ---- ---- " << fmtI(k, 2) << " ---- ---- ---- ---- " << "\n   \n";
    std::vector<bool> done(p.NPFAC() + 1, false);
    classifyPass(done);
    notesPass(done);
    // Visits the cells in the order in which SETUPPREDICT stored them, so call r of next() belongs
    // to row r of the block and to flags[r - 1].
    CellWalker walker(job, k);
    if (walker.traitColumn() && !traitColumn) {  // traits of a model in which no term names Trait
      heading += "\tTrait";
      traitColumn = true;
      a1 = a2 = -1;
    }
    termUse();

    const std::int64_t first = FIRSTROW(p, k);
    // The statement's last row is the sum of its cells and is not a prediction. With 7 rows before
    // it and a last row of 12, the statement has 4 predictions.
    const std::int64_t n = p.stmt(k, kLastRow) - p.stmt(k, kRowsBefore) - 1;
    const std::int32_t options = p.stmt(k, kOptions);
    const std::int32_t* flags = job.work.IPTR(p.work.NEFLAGS + first - 1);
    std::int64_t nNE = 0;
    for (std::int64_t r = 0; r < n; ++r) nNE += flags[r] != 0;
    if (nNE > 0)
      out << "   Note: " << nNE << " of the predicted values are Not Estimable.\n"
          << "         The Average SED statistic excludes these NE predictions.\n";

    // The view has n + 1 rows because the sum row comes last. The full matrix exists only when the
    // statement has options, the same test that SETUPPREDICT uses to size the block.
    BLOCKVIEW b{job.work.RPTR(p.work.RESULT + p.stmt(k, kBlockOffset)), n + 1, options != 0};
    std::vector<double> tsw;
    if (options & kOptTwoStage) {
      tsw = twoStageWeights(b, n);
      out << "   \n  " << " TSweights are weights for subsequent analysis of the Predicted_Values\n   \n";
      out << "  " << " Prediction\tStnd_Error\tTSweights\tEcode" << heading << '\n';
    } else {
      out << "   \n  " << " Prediction\tStnd_Error\tEcode" << heading << '\n';
    }

    xmlOpen();
    double T = 0.0;  // variances of the estimable predictions
    for (std::int64_t r = 1; r <= n; ++r) {
      walker.next();
      const float G = static_cast<float>(SIGMA2 * b.variance(r));
      const bool ne = flags[r - 1] != 0;
      if (!ne) T += G;
      const std::vector<std::string> levels = rowLevels();
      const std::string label = rowLabel(ne, levels);
      // The limits apply to the variance: a standard error of 4 means a variance of 16 and three
      // decimals, while one of 40 means 1600 and two.
      const int d = decimalsFor(G);
      const double se = std::sqrt(std::max(0.0f, G));
      // Rows that are not estimable stay out of the text table unless kPrintAll is 1. The XML and
      // the R frame receive them regardless, marked by their code.
      if (!ne || p.stmt(k, kPrintAll) == 1) {
        out << fmtF(b.value(r), 12, d) << fmtF(se, 12, d);
        if (!tsw.empty()) out << fmtG(tsw[r - 1], 12, 4);
        out << label << '\n';
      }
      xmlRow(b.value(r), se, ne, levels);
    }
    // A negative result means there is no average to report, and both the text line and the XML
    // and R items are then left out.
    const double avsed = averageSED(b, n, flags, T);
    if (avsed >= 0.0) out << " Average Standard Error of Difference " << fmtF(avsed, 0, 4) << '\n';
    xmlClose(avsed);
    if (options != 0) WRITESED(job, k, b, SIGMA2, a1, a2, mc);
  }

  // The average of the variances of all differences between estimable predictions, from
  // the variance of their sum; -1 when fewer than two are estimable.
  double averageSED(const BLOCKVIEW& b, std::int64_t n, const std::int32_t* flags, double T) {
    std::int64_t nE = 0;
    for (std::int64_t r = 0; r < n; ++r) nE += flags[r] == 0;
    if (nE < 2) return -1.0;
    double S;
    // When nothing is excluded, the variance of the sum row already is the variance of the total.
    if (nE == n) {
      S = SIGMA2 * b.variance(n + 1);
    } else if (b.full) {
      // The sum row includes the excluded cells, so the total is rebuilt from the matrix. Only the
      // lower triangle is visited, hence the factor 2 off the diagonal.
      S = 0.0;
      for (std::int64_t i = 1; i <= n; ++i)
        for (std::int64_t j = 1; j <= i; ++j)
          if (flags[i - 1] == 0 && flags[j - 1] == 0) S += SIGMA2 * (i == j ? 1.0 : 2.0) * b.V(i, j);
    } else {
      // Without the full matrix there are no covariances to add up here, so the total kept per
      // statement for the estimable cells is used.
      S = SIGMA2 * p.ESTIMABLESUM[k];
    }
    const float m = static_cast<float>(nE);
    // S - T is twice the sum of the covariances. Three predictions with variance 4 and covariances
    // 1 give T = 12 and S = 18, so v = 2 * (4 - 6 / 6) = 6, which equals 4 + 4 - 2 for each pair.
    // The square root of this mean variance is reported, not the mean of the standard errors.
    const float v = 2.0f * (static_cast<float>(T) / m - (static_cast<float>(S) - static_cast<float>(T)) / (m * (m - 1.0f)));
    return std::sqrt(std::max(0.0f, v));
  }

  // The XML element and the R data frame of the statement.
  std::vector<std::string> rRows;
  void xmlOpen() {
    jobcontrol::XMLELEMENT(job, "Predict", "open");
    jobcontrol::XMLINTEGER(job, "Statement", k);
    // Each heading entry begins with a TAB, so the first character is dropped.
    jobcontrol::XMLELEMENT(job, "Classify", trimmed(heading.empty() ? std::string() : heading.substr(1)));
  }
  // One row of the XML element and of the R frame: the cell's texts without their padding
  // (blank-separated in the XML, one text column each in the R frame), then the numbers.
  void xmlRow(double value, double se, bool ne, const std::vector<std::string>& levels) {
    std::string joined, row;
    for (const std::string& level : levels) {
      const std::string text = unpadded(level);
      joined += (joined.empty() ? "" : " ") + text;
      row += jobcontrol::RQUOTE(text) + ", ";
    }
    jobcontrol::XMLELEMENT(job, "Row", "open");
    jobcontrol::XMLELEMENT(job, "Levels", joined);
    jobcontrol::XMLREAL(job, "Prediction", value, false);
    jobcontrol::XMLREAL(job, "StdError", se, false);
    jobcontrol::XMLELEMENT(job, "Ecode", ne ? "*" : "E");
    jobcontrol::XMLELEMENT(job, "Row", "close");
    // Rows are gathered whether or not an R file is open; xmlClose decides. The last column is 1
    // for a prediction that is not estimable.
    rRows.push_back(row + jobcontrol::RNUMBER(value) + ", " + jobcontrol::RNUMBER(se) + ", " + (ne ? "1" : "0"));
  }
  void xmlClose(double avsed) {
    if (avsed >= 0.0) jobcontrol::XMLREAL(job, "AveSED", avsed, false);
    jobcontrol::XMLELEMENT(job, "Predict", "close");
    if (job.run.RFILEOPEN == 0) return;
    const std::string frame = "Predict" + std::to_string(k);
    jobcontrol::RFRAMEOPEN(job, frame);
    for (const std::string& r : rRows) jobcontrol::RFRAMEROW(job, r);
    // The names follow the order in which xmlRow joins its values: factor texts, response,
    // prediction, standard error, flag.
    std::vector<std::string> names;
    for (std::int32_t j : labelled) names.push_back(name(j));
    if (traitColumn) names.push_back("Trait");
    names.insert(names.end(), {"Prediction", "Stnd_Error", "NotEstimable"});
    jobcontrol::RFRAMECLOSE(job, names);
    if (avsed >= 0.0) jobcontrol::RREALITEM(job, "AveSED" + std::to_string(k), avsed);
  }
};

}  // namespace

// Turns a level or value into the text of its cell. Coded factors at level 0 give NA, then labels
// or original codes are looked up if the factor has a table, and whatever remains is written as a
// number.
std::string PREDLABEL(Job& job, std::int32_t v, double x, std::int32_t count) {
  const auto l = static_cast<std::int32_t>(x);
  const std::int32_t kind = model::VKIND(job, v);
  const bool coded = kind == datainput::kIntFactor || kind == datainput::kAlphaFactor || kind == datainput::kPedFactor;
  const std::int32_t table = model::VWORD(job, v, datainput::VarWord::kTable);
  const bool haveTable = table >= 1 && table <= static_cast<std::int32_t>(job.data.CLMAP.size());
  if (coded && l == 0) return "NA";
  if (kind == datainput::kAlphaFactor && haveTable) {
    const std::int32_t L = job.data.LABELLEN;
    // This fallback, blanks followed by an asterisk, stays when the level lies outside the
    // factor's range or the label store. Entries count from 1, so with labels of 8 characters
    // entry 3 starts at offset 16.
    std::string text(static_cast<std::size_t>(L) + 2, ' ');
    text[L] = '*';
    const std::int64_t entry = job.data.CLMAP[table - 1].word(datainput::ClmapWord::kFirst) + l - 1;
    const std::int64_t at = (entry - 1) * L;
    if (entry >= 1 && l <= model::VLEVELS(job, v) && at + L <= static_cast<std::int64_t>(job.data.LABELSTORE.size()))
      text = std::string(&job.data.LABELSTORE[at], L);
    return trimmed(text);
  }
  if (kind == datainput::kIntFactor && haveTable) {
    const std::int32_t code = job.work.I(job.data.CLMAP[table - 1].word(datainput::ClmapWord::kFirst) + l - 1);
    return code < 90001 ? fmtI(code, 5) : fmtI(code, 0);
  }
  if (std::abs(x - l) > 0.0001) {
    // Leading blanks are removed in pairs while at least three remain, so one or two are left: 2.5
    // becomes 2.5000 with one blank before it, 12.5 becomes 12.5000 with two.
    std::string text = fmtF(x, 15, 4);
    while (text.size() >= 3 && text.compare(0, 3, "   ") == 0) text.erase(0, 2);
    return text;
  }
  // Adding the count makes small and large levels of one factor choose matching widths. With 12
  // levels, level 3 takes three places plus two blanks and level 95 takes five places, so both
  // fill five characters.
  const std::int64_t m = std::abs(static_cast<std::int64_t>(l)) + count;
  if (m >= 10000) return fmtI(l, 10);
  if (m >= 100) return fmtI(l, 5);
  return fmtI(l, 3) + "  ";
}

void WRITEPREDICT(Job& job, double SIGMA2, const MULTIPLECOMPARISONS& mc) {
  PREDSTATE& p = job.pred;
  if (p.NPREDICT() < 1 || !p.work.FORMED) return;
  // A negative length would turn into a huge unsigned count and take the whole string, so it is
  // raised to zero.
  const std::string stem = job.files.OUTSTEM.substr(0, std::max(job.files.OUTSTEMLEN, 0));
  if (!jobcontrol::OPENCHANNEL(job, kKpv, stem + ".kpv", job.run.CYCLENUMBER > 1)) {
    // Returning here also skips the XML and R output, because both are produced while the
    // statements are written.
    jobcontrol::QUEUEMESSAGE(job, "Cannot write the predicted-value file " + stem + ".kpv", jobcontrol::kError);
    return;
  }
  std::ostream& out = jobcontrol::CHANNEL(job, kKpv);
  out << "  " << jobcontrol::padText(job.files.TITLE, 60) << "\n  \n  " << " Predicted values of ";
  for (const auto& r : job.model.RESPONSES) out << ' ' << model::VNAME(job, r.word(model::ResponseWord::kVariable));
  out << "\n  Note: Some PREDICT qualifier combinations may not work properly.\n";
  for (std::int32_t k = 1; k <= p.NPREDICT(); ++k) {
    // SETUPPREDICT sets this word to -1 for a statement it rejects. The statement gets no section,
    // and the later ones keep their numbers.
    if (p.stmt(k, kLastRow) < 0) continue;
    StatementReport(job, k, SIGMA2, mc, out).write();
  }
  // The channel must stay open until the loop ends, since WRITESED fetches the same channel for
  // the option sections.
  jobcontrol::CLOSECHANNEL(job, kKpv);
}

}  // namespace korvane::predict
