// The model line: responses with their qualifiers, brackets, markers, initial values and
// continuation lines.
#include <gtest/gtest.h>

#include "fixture.h"

using namespace korvane;
using namespace korvane::testing;
using korvane::datainput::VarWord;
using korvane::model::ResponseWord;
using korvane::model::TermWord;

namespace {

std::unique_ptr<Job> trial() {
  return makeJob({{"y", 0, 1}, {"w", 0, 1}, {"A", 2, 3}, {"B", 2, 2}, {"C", 2, 2}, {"D", 2, 4}, {"z", 0, 1}},
                 {{1, 1, 1, 1, 1, 1, 1}, {2, 1, 2, 2, 2, 2, 2}});
}

std::vector<std::array<std::int32_t, 3>> termWords(Job& job) {
  std::vector<std::array<std::int32_t, 3>> out;
  for (const auto& t : job.model.MODELTERMS)
    out.push_back({t.word(TermWord::kVariable), t.word(TermWord::kSize), t.word(TermWord::kGroup)});
  return out;
}

}  // namespace

TEST(ModelLine, BracketGroupsAndMarkers) {
  auto job = trial();
  parseModel(*job, "y ~ mu A [B C] D");
  ASSERT_EQ(job->JOBSTATUS, 0);
  // mu, A fixed; B, C, D random in group 1 (a closing bracket keeps the last group).
  const int mu = datainput::FINDVARIABLE(*job, "mu");
  EXPECT_EQ(termWords(*job), (std::vector<std::array<std::int32_t, 3>>{{mu, 0, 0}, {3, 0, 0}, {4, 1, 1}, {5, 1, 1}, {6, 1, 1}}));
  EXPECT_EQ(job->model.NFIXED, 2);

  auto g = trial();
  parseModel(*g, "y ~ mu A !GF B");
  EXPECT_EQ(g->model.MODELTERMS[1].word(TermWord::kConstraint), 4);
  EXPECT_EQ(g->model.NFIXED, 1);
}

TEST(ModelLine, ContinuationAndLinkGroups) {
  auto job = trial();
  // A line ending in "+" continues; link( ... ) on the continuation reads as a bracket group.
  setLine(*job, "y ~ mu A +", "link(B C) D\nresidual units\n");
  model::PARSEMODEL(*job);
  ASSERT_EQ(job->JOBSTATUS, 0);
  ASSERT_EQ(job->model.MODELTERMS.size(), 5u);
  EXPECT_EQ(job->model.MODELTERMS[2].word(TermWord::kGroup), 1);
  EXPECT_EQ(job->model.MODELTERMS[3].word(TermWord::kGroup), 1);
  // The line after the model line is left for the statement loop.
  EXPECT_EQ(job->line.JOBLINE.substr(0, 14), "residual units");
}

TEST(ModelLine, ResponseQualifiersAndGlmArrays) {
  auto job = trial();
  const std::int64_t before = job->work.RWUSED;
  parseModel(*job, "y !BIN !WT=w ~ mu A");
  ASSERT_EQ(job->JOBSTATUS, 0);
  const auto& r = job->model.RESPONSES[0];
  EXPECT_EQ(r.word(ResponseWord::kDistribution), 1);
  EXPECT_EQ(r.word(ResponseWord::kLink), 1);
  EXPECT_EQ(r.word(ResponseWord::kWeight), 2);
  EXPECT_EQ(job->model.GLMTRAITS, 1);
  EXPECT_EQ(job->work.RWUSED, before + 2);

  auto poisson = trial();
  parseModel(*poisson, "y w !POI ~ mu");
  EXPECT_EQ(poisson->JOBSTATUS, 30000);

  auto factor = trial();
  parseModel(*factor, "3 ~ mu");
  EXPECT_EQ(factor->JOBSTATUS, 30000);
  EXPECT_EQ(factor->messages.MSGTEXT[0], "Response variable is not recognised: 3");
}

TEST(ModelLine, InitialValuesAndUndefinedTerms) {
  auto job = trial();
  parseModel(*job, "y ~ mu -A D 0.5 B A");
  ASSERT_EQ(job->JOBSTATUS, 0);
  // "-A" defines A without fitting it; the later A is stored; terms after a value are random.
  ASSERT_EQ(job->model.MODELTERMS.size(), 4u);
  EXPECT_FLOAT_EQ(job->model.MODELTERMS[1].real(TermWord::kInitial), 0.5f);
  EXPECT_EQ(job->model.MODELTERMS[1].word(TermWord::kSize), 1);
  EXPECT_EQ(job->model.MODELTERMS[2].word(TermWord::kSize), 1);
  EXPECT_EQ(job->model.MODELTERMS[3].word(TermWord::kVariable), 3);
}

// A term written twice keeps its first entry; when the second would move it between the fixed
// and the random part a Warning says it is ignored, a repeat in the same part passes quietly.
TEST(ModelLine, ATermRepeatedInTheOtherPartIsWarnedOf) {
  const struct {
    const char* line;
    const char* warning;  // empty: no message
    std::int32_t flagOfA;
  } cases[] = {
      {"y ~ mu A !r A", "A is already a fixed term; its random entry is ignored", 0},
      {"y ~ mu B !r A !f A", "A is already a random term; its fixed entry is ignored", 1},
      {"y ~ mu A A !r B", "", 0},
      {"y ~ mu !r A B A", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto job = trial();
    parseModel(*job, c.line);
    ASSERT_EQ(job->JOBSTATUS, 0);
    std::vector<std::int32_t> flagsOfA;
    for (const auto& t : job->model.MODELTERMS)
      if (t.word(TermWord::kVariable) == 3) flagsOfA.push_back(t.word(TermWord::kSize));
    EXPECT_EQ(flagsOfA, std::vector<std::int32_t>{c.flagOfA});
    if (*c.warning == '\0') {
      EXPECT_EQ(job->messages.MSGCOUNT, 0);
    } else {
      ASSERT_GE(job->messages.MSGCOUNT, 1);
      EXPECT_EQ(job->messages.MSGTEXT[0], c.warning);
    }
  }
}

TEST(ModelLine, FunctionEntries) {
  auto job = trial();
  parseModel(*job, "y ~ mu c(D) at(D,2) leg(z,2) leg(z,-2) Zero(3) ar1v(D) idh(A) D.ar1(A) id(5)");
  ASSERT_EQ(job->JOBSTATUS, 0);
  auto entry = [&](const char* name) -> const datainput::VARREC& {
    return datainput::VAR(*job, datainput::FINDVARIABLE(*job, name));
  };
  EXPECT_EQ(entry("c(D)").word(VarWord::kLevels), 3);
  EXPECT_EQ(entry("at(D,2)").word(VarWord::kLevels), 1);
  EXPECT_EQ(entry("at(D,2)").word(VarWord::kPrune), 3);
  EXPECT_FLOAT_EQ(entry("at(D,2)").real(VarWord::kMean), 2.0f);
  EXPECT_EQ(entry("leg(z,2)").word(VarWord::kLevels), 3);
  EXPECT_EQ(entry("leg(z,-2)").word(VarWord::kLevels), 2);
  EXPECT_EQ(entry("zero(3)").word(VarWord::kLevels), 3);
  EXPECT_EQ(entry("ar1v(D)").word(VarWord::kKind), 8);
  EXPECT_EQ(entry("ar1v(D)").word(VarWord::kDate), 1);
  EXPECT_EQ(entry("dia(A)").word(VarWord::kLevels), 3);
  EXPECT_EQ(entry("D.ar1(A)").word(VarWord::kKind), 6);
  EXPECT_EQ(entry("D.ar1(A)").word(VarWord::kLevels), 12);
  EXPECT_EQ(entry("id(5)").word(VarWord::kLevels), 5);
  EXPECT_EQ(entry("id(5)").word(VarWord::kColumn), 0);
  EXPECT_EQ(entry("id(5)").word(VarWord::kTable), 0);
}

TEST(ModelLine, InitialValuesInsideVarianceFunctions) {
  auto job = makeJob({{"y1", 0, 1}, {"y2", 0, 1}, {"A", 2, 3}}, {{1, 2, 1}, {3, 4, 2}});
  parseModel(*job, "y1 y2 ~ Trait !r us(Trait 0.5 0.1 0.5).A");
  ASSERT_EQ(job->JOBSTATUS, 0);
  // The values move to the string FMT_a and the function entry names it; the term reads
  // as us(Trait).A.
  ASSERT_EQ(job->model.INITSTRINGS.size(), 1u);
  EXPECT_EQ(job->model.INITSTRINGS[0].first, "FMT_a");
  EXPECT_EQ(job->model.INITSTRINGS[0].second, "0.5,0.1,0.5");
  const auto& us = datainput::VAR(*job, datainput::FINDVARIABLE(*job, "us(Trait)"));
  EXPECT_EQ(us.word(VarWord::kKind), 8);
  EXPECT_EQ(us.word(VarWord::kSkip), 1);
  EXPECT_EQ(datainput::VAR(*job, job->model.MODELTERMS.back().word(TermWord::kVariable)).NAME, "us(Trait).A");
  EXPECT_EQ(
      datainput::VAR(*job, job->model.MODELTERMS.back().word(TermWord::kVariable)).word(VarWord::kLevels), 6);
}

TEST(ResidualStatement, ContinuationValuesAndSigns) {
  auto job = trial();
  parseModel(*job, "y ~ mu");
  setLine(*job, "residual A.B 0.5,", "-C D\n");
  model::PARSERESIDUAL(*job);
  ASSERT_EQ(job->JOBSTATUS, 0);
  const auto& R = job->model.RESIDTERMS;
  ASSERT_EQ(R.size(), 3u);
  EXPECT_EQ(R[0].word(TermWord::kSize), 1);
  EXPECT_FLOAT_EQ(R[0].real(TermWord::kInitial), 0.5f);
  EXPECT_EQ(R[1].word(TermWord::kVariable), -5);  // -C: stored with a negative variable
  EXPECT_EQ(R[1].word(TermWord::kSize), 2);
  EXPECT_EQ(R[2].word(TermWord::kVariable), 6);
  EXPECT_EQ(R[2].word(TermWord::kSize), 4);
}
