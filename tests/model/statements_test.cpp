#include <gtest/gtest.h>

#include "fixture.h"
#include "driver/statements.h"
#include "support/tempfolder.h"

#include <fstream>
#include <iterator>

using namespace korvane;
using namespace korvane::testing;

namespace {

std::unique_ptr<Job> fieldJob() {
  return makeJob({{"yield", 0, 1}, {"variety", 2, 3}, {"row", 2, 3}, {"col", 2, 4}}, {{1, 1, 1, 1}});
}

// Runs the statement phase over `lines` (the first in JOBLINE, the others on channel 7).
void run(Job& job, const std::string& first, const std::string& rest) {
  setLine(job, first, rest);
  driver::READSTATEMENTS(job);
}

}  // namespace

TEST(Statements, LeadingWordsAndModelLines) {
  std::string word;
  std::int32_t g = 0;
  driver::UPCASE8(word, "predict variety", g);
  EXPECT_EQ(word, "PREDICT ");
  EXPECT_EQ(g, 7);
  driver::UPCASE8(word, "3 ~ x", g);
  EXPECT_EQ(g, 0);

  // "y ~ mu x" has a one-letter word: a model line. A PREDICT line and a RESIDUAL line follow;
  // the end-of-job line ends the phase with status -1.
  auto job = fieldJob();
  run(*job, "yield ~ mu variety", "residual ar1(row).ar1(col)\npredict variety\n!END\nyield ~ mu\n");
  EXPECT_EQ(job->JOBSTATUS, -1);
  EXPECT_EQ(job->model.NTRAITS, 1);
  EXPECT_EQ(job->model.MODELTERMS.size(), 2u);
  ASSERT_EQ(job->model.RESIDTERMS.size(), 1u);
  // Row and column factors of the first residual term are VARTABLE entries.
  EXPECT_EQ(job->model.ROWVAR, 3);
  EXPECT_EQ(job->model.COLVAR, 4);
  EXPECT_EQ(job->model.SECTIONVAR, 0);
}

TEST(Statements, VccAndModifyEndThePhase) {
  auto job = fieldJob();
  run(*job, "yield ~ mu variety", "MODIFY 2 P\nresidual units\n");
  EXPECT_EQ(job->JOBSTATUS, 0);
  EXPECT_EQ(job->line.JOBLINE.substr(0, 9), "VCC    2 ");

  auto early = fieldJob();
  early->PHASECODE = 30000;
  run(*early, "VCC 1 F", "");
  EXPECT_GT(early->JOBSTATUS, 0);
}

TEST(Statements, UnrecognisedLineEndsWithAWarning) {
  auto job = fieldJob();
  run(*job, "yield ~ mu variety", "3 4 5\nresidual units\n");
  EXPECT_EQ(job->JOBSTATUS, 0);
  EXPECT_TRUE(job->model.RESIDTERMS.empty());
  EXPECT_NE(resultsText(*job).find("Unrecognised directive: 3 4 5"), std::string::npos);
  EXPECT_NE(resultsText(*job).find("Warning: Ombrix structural syntax is not recognised."), std::string::npos);
}

TEST(Statements, BadInputEndsTheModelPhase) {
  struct Case { std::string first, rest, message; };
  const std::vector<Case> cases{
      {"yield ~ mu varety", "", "Failed to recognise first component of model term varety"},
      {"yield ~ mu at(variety,2", "", "Unbalanced () in model term at(variety,2"},
      {"yield ~ mu lin(nosuch)", "", "Failed to recognise first component of model term lin(nosuch)"},
      {"yield ~ mu lin(nosuch)", "", "Failed to parse Model Term lin(nosuch)"},
      {"yield ~ mu xyz(variety)", "", "Failed to parse Model Term xyz(variety)"},
      {"yield ~ mu ar1(nosuch)", "", "Failed to parse Model Term ar1(nosuch)"},
      {"yield ~ mu variety", "residual units\nresidual ar1(row).ar1(col)\n", "Residual Structure has already been defined"},
      {"residual units", "yield ~ mu", "Move the RESIDUAL statement to below the model line."},
      {"yield ~ mu variety", "yield ~ mu\n", "Unexpected second model line. Fix and rerun."},
      {"yield ~ mu Zero(3) bad_name", "", "Try deleting _ from the factor name."},
  };
  for (const Case& c : cases) {
    auto job = fieldJob();
    job->PHASECODE = 30000;
    run(*job, c.first, c.rest);
    EXPECT_EQ(job->JOBSTATUS, 30000) << c.first;
    bool found = false;
    for (int k = 0; k < job->messages.MSGCOUNT; ++k)
      found = found || job->messages.MSGTEXT[k].find(c.message) != std::string::npos;
    EXPECT_TRUE(found) << c.first << " -> " << c.message;
  }
}

TEST(Statements, MalformedTermsFailWithoutCrashing) {
  for (const char* model : {"yield ~ at(variety,)", "yield ~ ar1(ar1(row)", "yield ~ mu at(", "yield ~ mu .(a b)",
                            "yield ~ mu variety.(",
                            "yield ~ mu at(variety,'none')", "yield ~ mu A.("}) {
    auto job = fieldJob();
    run(*job, model, "");
    EXPECT_GT(job->JOBSTATUS, 0) << model;
  }
}

TEST(Statements, StatementsOfLaterSubsystemsAreNoted) {
  TempFolder folder;  // the tabulation and VPREDICT files it opens are written there
  auto job = fieldJob();
  run(*job, "yield ~ mu variety", "TAB yield ~ variety\n!PREDICT variety\nvpredict !define\nPLOT yield nosuch\n");
  EXPECT_EQ(job->JOBSTATUS, -1);
  std::vector<std::string> texts(job->messages.MSGTEXT.begin(), job->messages.MSGTEXT.begin() + job->messages.MSGCOUNT);
  auto has = [&](std::string_view t) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& m) { return m.find(t) != std::string::npos; });
  };
  EXPECT_FALSE(has("TABULATE statement not carried out yet"));  // TABULATE is carried out now
  EXPECT_EQ(job->pred.NPREDICT(), 1);  // "!PREDICT" is a PREDICT statement, now carried out
  EXPECT_NE(job->pred.VPREDSET, 0);  // its block ends at the PLOT line, which is then read
  EXPECT_TRUE(has("nosuch not available for plotting."));
}

// A VPREDICT block: directives (either case) go to the directive file, comment lines are
// skipped, the first other line is read as a statement; a second block is refused.
TEST(Statements, VpredictBlockIsCopiedAndEndsAtTheNextStatement) {
  TempFolder folder;
  auto job = fieldJob();
  job->files.OUTSTEM = "st";
  job->files.OUTSTEMLEN = 2;
  run(*job, "yield ~ mu variety",
      "VPREDICT !DEFINE\nf h2 3 4\n# a note\nS sd 2  # root\nPREDICT variety\nVPREDICT\nF x 1\n");
  EXPECT_EQ(job->pred.NPREDICT(), 1);
  std::ifstream in("st.kvf");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "F h2 3 4\nS sd 2\n");
  std::vector<std::string> texts(job->messages.MSGTEXT.begin(), job->messages.MSGTEXT.begin() + job->messages.MSGCOUNT);
  auto has = [&](std::string_view t) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& m) { return m.find(t) != std::string::npos; });
  };
  EXPECT_TRUE(has("VPREDICT may only be set once in the job!"));
}

TEST(Statements, VpredictBeforeTheModelLineStopsTheJob) {
  TempFolder folder;
  auto job = fieldJob();
  job->model.NTRAITS = 0;
  job->files.OUTSTEM = "st";
  job->files.OUTSTEMLEN = 2;
  run(*job, "VPREDICT !DEFINE", "F h2 3 4\nyield ~ mu\n");
  EXPECT_GT(job->JOBSTATUS, 0);
  std::ifstream in("st.kvf");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "");
}

// RCOV is the RESIDUAL statement under another word, in either case.
TEST(Statements, RcovIsTheResidualStatement) {
  for (const char* line : {"residual ar1(row).ar1(col)", "rcov ar1(row).ar1(col)", "RCOV ar1(row).ar1(col)"}) {
    auto job = fieldJob();
    run(*job, "yield ~ mu variety", std::string(line) + "\n");
    ASSERT_EQ(job->model.RESIDTERMS.size(), 1u) << line;
    EXPECT_EQ(job->model.ROWVAR, 3) << line;
    EXPECT_EQ(job->model.COLVAR, 4) << line;
  }
}
