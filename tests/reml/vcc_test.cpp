// VCC lines: initial values, constraint letters and parameter links of a term's parameters,
// and their folding into the AI system.
#include <gtest/gtest.h>

#include <sstream>

#include "fitjob.h"
#include "kernels/kernels.h"

using korvane::model::StrucWord;
using korvane::model::TermWord;

namespace korvane::reml::testing {
namespace {

// A job with twelve parameters: a term "t" whose structure record holds parameters 10..12.
struct VccJob {
  Job job;
  FITSTATE fit;
  VccJob() {
    datainput::VARREC v;
    v.NAME = "t";
    job.data.VARTABLE.push_back(v);
    auto& m = job.model;
    job.fit.params.NGAMMA = 12;
    job.fit.params.GAMMAS.assign(12, 0.1);
    job.fit.params.GAMMATYPE.assign(12, 1);
    job.fit.params.GAMMASTR.assign(12, 1);
    model::STRUCREC rec;
    rec.word(StrucWord::kDimension) = 3;
    rec.word(StrucWord::kClass) = 9;
    rec.word(StrucWord::kNParameters) = 3;
    rec.word(StrucWord::kFirstParameter) = 10;
    rec.word(StrucWord::kTerm) = 1;
    m.STRUC.push_back(rec);
    model::TERMREC term;
    term.word(TermWord::kVariable) = 1;
    term.word(TermWord::kSize) = 3;
    term.word(TermWord::kLink) = 10001;
    m.MODELTERMS.push_back(term);
  }
};

TEST(VccLine, LinkListOnATermFromParameterTen) {
  VccJob v;
  VCCLINE(v.job, v.fit, "t !M 1 2 3");
  EXPECT_EQ(v.fit.vcc.VCCLINK[10], 10);
  EXPECT_EQ(v.fit.vcc.VCCLINK[11], 10);
  EXPECT_EQ(v.fit.vcc.VCCLINK[12], 10);
  EXPECT_EQ(v.fit.vcc.VCCFACTOR[11], 1.0);
  EXPECT_EQ(v.job.fit.params.GAMMASTR[9], 1);  // the master stays free
  EXPECT_EQ(v.job.fit.params.GAMMASTR[10], 5);
  EXPECT_EQ(v.job.fit.params.GAMMASTR[11], 5);
}

TEST(VccLine, NegativeNumberAndFactors) {
  struct Case {
    const char* line;
    double factor;
  } cases[] = {{"t !M 1 -2", -1.0}, {"t !M 1 2*0.5", 0.5}, {"t !M 1 2 *0.5", 0.5}};
  for (const Case& c : cases) {
    VccJob v;
    VCCLINE(v.job, v.fit, c.line);
    EXPECT_EQ(v.fit.vcc.VCCLINK[11], 10) << c.line;
    EXPECT_EQ(v.fit.vcc.VCCFACTOR[11], c.factor) << c.line;
  }
  VccJob v;
  VCCLINE(v.job, v.fit, "t !M 1 -2 3");  // the negative number ends the list
  EXPECT_EQ(v.fit.vcc.VCCLINK[12], 0);
}

TEST(VccLine, ConstraintLettersAndInitialValues) {
  VccJob v;
  VCCLINE(v.job, v.fit, "t !G P2F !I 1.5 0.5");
  EXPECT_EQ(v.job.fit.params.GAMMASTR[9], 1);
  EXPECT_EQ(v.job.fit.params.GAMMASTR[10], 4);
  EXPECT_EQ(v.job.fit.params.GAMMASTR[11], 4);
  EXPECT_EQ(v.job.fit.params.GAMMAS[9], 1.5);
  EXPECT_EQ(v.job.fit.params.GAMMAS[10], 0.5);
  EXPECT_EQ(v.job.fit.params.GAMMAS[11], 0.1);
  VccJob w;
  VCCLINE(w.job, w.fit, "t !G F");  // one letter covers every parameter of the term
  EXPECT_EQ(w.job.fit.params.GAMMASTR[11], 4);
}

TEST(VccLine, BadLinesAreAbortsOrErrors) {
  VccJob v;
  v.job.PHASECODE = 50000;
  VCCLINE(v.job, v.fit, "nosuch !M 1 2");
  EXPECT_EQ(v.job.messages.MSGTEXT[0], "nosuch in VCC is not a valid model term");
  EXPECT_EQ(v.job.JOBSTATUS, 50000);
  VccJob w;
  VCCLINE(w.job, w.fit, "t !M 1 7");
  EXPECT_EQ(w.job.messages.MSGTEXT[0], "Invalid parameter number ignored.");
  Job empty;
  FITSTATE fit;
  VCCLINE(empty, fit, "t !M 1 2");
  EXPECT_EQ(empty.messages.MSGTEXT[0], "Move the VCC line to follow the model line:");
}

TEST(VccFold, LinkedRowJoinsItsMasterAndLeavesTheSystem) {
  // Order n + 2 = 4: rows 3 and 4 are parameters 1 and 2; parameter 2 = 0.5 x parameter 1.
  VCCSTATE vcc;
  vcc.VCCLINK = {0, 1, 1};
  vcc.VCCFACTOR = {1.0, 1.0, 0.5};
  std::vector<double> M = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::vector<double> before = M;
  VCCFOLDAI(M.data(), 2, vcc);
  auto at = [&](const std::vector<double>& A, int i, int j) {
    return i >= j ? A[i * (i - 1) / 2 + j - 1] : A[j * (j - 1) / 2 + i - 1];
  };
  // E A E' with E = I + 0.5 e_3 e_4', then row and column 4 zero.
  EXPECT_DOUBLE_EQ(at(M, 3, 1), at(before, 3, 1) + 0.5 * at(before, 4, 1));
  EXPECT_DOUBLE_EQ(at(M, 3, 3), at(before, 3, 3) + at(before, 4, 3) + 0.25 * at(before, 4, 4));
  for (int j = 1; j <= 4; ++j) EXPECT_EQ(at(M, 4, j), 0.0);
}

}  // namespace
}  // namespace korvane::reml::testing
