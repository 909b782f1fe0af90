// Designs of small models against incidence matrices written out by hand.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <fstream>

#include "fixture.h"
#include "support/tempdir.h"

using namespace korvane;
using namespace korvane::testing;
using R = DesignRow;
using korvane::datainput::VarWord;
using korvane::model::TermWord;

namespace {

// y, A (3 levels), B (2 levels), x (covariate), C (2 levels)
std::unique_ptr<Job> smallTrial() {
  return makeJob({{"y", 0, 1}, {"A", 2, 3}, {"B", 2, 2}, {"x", 0, 1}, {"C", 2, 2}},
                 {{10, 1, 1, 0.5, 1}, {11, 2, 2, 0.0, 2}, {12, 3, 1, 2.0, 2}, {13, 1, 2, 1.5, 1}});
}

// Limits the address space of this process to what it holds now and `margin` bytes more.
bool limitAddressSpace(std::size_t margin) {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  if (!(statm >> pages)) return false;
  const auto held = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
  limit.rlim_cur = held + margin;
  return setrlimit(RLIMIT_AS, &limit) == 0;
}

}  // namespace

TEST(Design, MeanAndFactor) {
  auto job = smallTrial();
  parseModel(*job, "y ~ mu A");
  formDesign(*job);
  ASSERT_EQ(job->JOBSTATUS, 0);
  // Fitted order reverses the dense block: A takes equations 2..4, mu equation 5.
  EXPECT_EQ(fittedNames(*job), (std::vector<std::string>{"A", "mu"}));
  EXPECT_EQ(job->model.NEXTEQN, 5);
  EXPECT_EQ(job->model.NDENSE, 5);
  EXPECT_EQ(job->model.NFIXED, 2);
  EXPECT_EQ(designRows(*job), (std::vector<R>{{{1, 10}, {2, 1}, {5, 1}},
                                              {{1, 11}, {3, 1}, {5, 1}},
                                              {{1, 12}, {4, 1}, {5, 1}},
                                              {{1, 13}, {2, 1}, {5, 1}}}));
}

TEST(Design, CovariateKeepsZeroValues) {
  auto job = smallTrial();
  parseModel(*job, "y ~ mu x");
  formDesign(*job);
  ASSERT_EQ(job->JOBSTATUS, 0);
  EXPECT_EQ(designRows(*job), (std::vector<R>{{{1, 10}, {2, 0.5}, {3, 1}},
                                              {{1, 11}, {2, 0.0}, {3, 1}},
                                              {{1, 12}, {2, 2.0}, {3, 1}},
                                              {{1, 13}, {2, 1.5}, {3, 1}}}));
}

TEST(Design, InteractionAndFactorByCovariate) {
  auto job = smallTrial();
  parseModel(*job, "y ~ A.B A.x");
  formDesign(*job);
  ASSERT_EQ(job->JOBSTATUS, 0);
  // Order A.x (equations 2..4), A.B (5..10, level (a, b) at 5 + 2(a-1) + b - 1).
  EXPECT_EQ(fittedNames(*job), (std::vector<std::string>{"A.x", "A.B"}));
  EXPECT_EQ(designRows(*job), (std::vector<R>{{{1, 10}, {2, 0.5}, {5, 1}},
                                              {{1, 11}, {3, 0.0}, {8, 1}},
                                              {{1, 12}, {4, 2.0}, {9, 1}},
                                              {{1, 13}, {2, 1.5}, {6, 1}}}));
}

// A term spreading over several entries a record (grouped covariates G of two columns) in a
// direct product with a factor, in both orders: the last component varies fastest.
TEST(Design, DirectProductOfGroupedCovariatesAndAFactor) {
  struct Case {
    const char* model;
    std::vector<R> rows;
  };
  // Records (y, G1, G2, B): (10, 0.5, 2, 1) and (11, 1.5, -1, 2); the term takes equations 2..5.
  const Case cases[] = {
      // B.G: level (b, j) at 2 + 2(b - 1) + j - 1 with value G_j.
      {"y ~ B.G", {{{1, 10}, {2, 0.5}, {3, 2.0}}, {{1, 11}, {4, 1.5}, {5, -1.0}}}},
      // G.B: level (j, b) at 2 + 2(j - 1) + b - 1 with value G_j.
      {"y ~ G.B", {{{1, 10}, {2, 0.5}, {4, 2.0}}, {{1, 11}, {3, 1.5}, {5, -1.0}}}},
  };
  for (const Case& c : cases) {
    auto job = makeJob({{"y", 0, 1}, {"G", 1, 2}, {"B", 2, 2}}, {{10, 0.5, 2, 1}, {11, 1.5, -1, 2}});
    parseModel(*job, c.model);
    formDesign(*job);
    ASSERT_EQ(job->JOBSTATUS, 0) << c.model;
    EXPECT_EQ(job->model.NEXTEQN, 5) << c.model;
    EXPECT_EQ(designRows(*job), c.rows) << c.model;
  }
}

// Level counts a term's arguments make larger than the workspace (400000 elements here) stop
// the job with an Abort naming the term, before any design is formed.
TEST(Design, TermsPastTheWorkspaceAreRefusedByName) {
  struct Case {
    const char* model;
    const char* message;
    const char* continuation;
  };
  const Case cases[] = {
      // 3 + 500000 levels, too many for the dense block: mu takes equation 2 before it.
      {"y ~ mu xtd(A,500000)", "The equations of the model pass the workspace at term xtd(A,500000)",
       "from equation 3 with 500003 levels; the workspace holds 400000"},
      // (1000 + 3) x (1000 + 2) levels.
      {"y ~ mu xtd(A,1000).xtd(B,1000)", "Term xtd(A,1000).xtd(B,1000) has 1005006 levels,",
       "more than the workspace holds (400000 elements)"},
  };
  for (const Case& c : cases) {
    auto job = smallTrial();
    parseModel(*job, c.model);
    if (job->JOBSTATUS == 0) formDesign(*job);
    EXPECT_GT(job->JOBSTATUS, 0) << c.model;
    EXPECT_EQ(job->model.NDESIGNROWS, 0) << c.model;
    const auto& text = job->messages.MSGTEXT;
    const auto at = std::find(text.begin(), text.end(), c.message);
    ASSERT_NE(at, text.end()) << c.model;
    ASSERT_NE(at + 1, text.end()) << c.model;
    EXPECT_EQ(*(at + 1), c.continuation) << c.model;
  }
}

TEST(Design, FactorialAndNestedExpansions) {
  auto job = smallTrial();
  parseModel(*job, "y ~ A*B*C");
  ASSERT_EQ(job->JOBSTATUS, 0);
  std::vector<std::string> model;
  for (const auto& t : job->model.MODELTERMS)
    model.push_back(datainput::VAR(*job, t.word(TermWord::kVariable)).NAME);
  EXPECT_EQ(model, (std::vector<std::string>{"A", "B", "C", "A.B", "A.C", "B.C", "A.B.C"}));
  formDesign(*job);
  ASSERT_EQ(job->JOBSTATUS, 0);
  // Reversed: A.B.C (12, eq 2..13), B.C (4, 14..17), A.C (6, 18..23), A.B (6, 24..29),
  // C (30..31), B (32..33), A (34..36).
  auto row = [](int a, int b, int c, double y) {
    return R{{1, y}, {2 + (a - 1) * 4 + (b - 1) * 2 + c - 1, 1}, {14 + (b - 1) * 2 + c - 1, 1},
             {18 + (a - 1) * 2 + c - 1, 1}, {24 + (a - 1) * 2 + b - 1, 1}, {30 + c - 1, 1},
             {32 + b - 1, 1}, {34 + a - 1, 1}};
  };
  EXPECT_EQ(designRows(*job), (std::vector<R>{row(1, 1, 1, 10), row(2, 2, 2, 11), row(3, 1, 2, 12), row(1, 2, 1, 13)}));
  EXPECT_EQ(job->model.NEXTEQN, 36);

  auto nested = smallTrial();
  parseModel(*nested, "y ~ A/B/C");
  formDesign(*nested);
  ASSERT_EQ(nested->JOBSTATUS, 0);
  EXPECT_EQ(fittedNames(*nested), (std::vector<std::string>{"A.B.C", "A.B", "A"}));
  EXPECT_EQ(nested->model.NEXTEQN, 1 + 12 + 6 + 3);
}

TEST(Design, AtTermsGateRecordsAndExpandLevelLists) {
  auto job = smallTrial();
  parseModel(*job, "y ~ mu at(B,2).x at(C)");
  ASSERT_EQ(job->JOBSTATUS, 0);
  // at(C) over C's two levels gives at(C,1) and at(C,2).
  std::vector<std::string> model;
  for (const auto& t : job->model.MODELTERMS)
    model.push_back(datainput::VAR(*job, t.word(TermWord::kVariable)).NAME);
  EXPECT_EQ(model, (std::vector<std::string>{"mu", "at(B,2).x", "at(C,1)", "at(C,2)"}));
  formDesign(*job);
  ASSERT_EQ(job->JOBSTATUS, 0);
  // Fitted: at(C,2) eq 2, at(C,1) eq 3, at(B,2).x eq 4, mu eq 5.
  EXPECT_EQ(designRows(*job), (std::vector<R>{{{1, 10}, {3, 1}, {5, 1}},
                                              {{1, 11}, {2, 1}, {4, 0.0}, {5, 1}},
                                              {{1, 12}, {2, 1}, {5, 1}},
                                              {{1, 13}, {3, 1}, {4, 1.5}, {5, 1}}}));
}

TEST(Design, AndTermAddsIntoTheEquationsOfTheTermBeforeIt) {
  auto job = makeJob({{"y", 0, 1}, {"sire", 2, 3}, {"dam", 2, 3}},
                     {{5, 1, 1}, {6, 1, 2}, {7, 3, 2}});
  parseModel(*job, "y ~ mu sire and(dam,0.5)");
  ASSERT_EQ(job->JOBSTATUS, 0);
  EXPECT_EQ(job->model.MODELTERMS[2].word(TermWord::kLink), -3333);
  formDesign(*job);
  ASSERT_EQ(job->JOBSTATUS, 0);
  // sire takes equations 2..4 (the and() term none), mu equation 5.
  EXPECT_EQ(job->model.NEXTEQN, 5);
  EXPECT_EQ(designRows(*job), (std::vector<R>{{{1, 5}, {2, 1.5}, {5, 1}},
                                              {{1, 6}, {2, 1}, {3, 0.5}, {5, 1}},
                                              {{1, 7}, {3, 0.5}, {4, 1}, {5, 1}}}));
}

TEST(Design, MissingValuesInFactorAndResponse) {
  const std::vector<std::vector<float>> data{{10, 1}, {NA, 2}, {12, NA}, {13, 3}, {NA, NA}};
  {
    auto job = makeJob({{"y", 0, 1}, {"A", 2, 3}}, data);
    parseModel(*job, "y ~ mu A");
    formDesign(*job);
    // A missing where y is present, no !MVI or !MVE: the job stops.
    EXPECT_GT(job->JOBSTATUS, 0);
    EXPECT_NE(resultsText(*job).find("Specify !MVINCLUDE or !MVEXCLUDE"), std::string::npos);
  }
  {
    auto job = makeJob({{"y", 0, 1}, {"A", 2, 3}}, data);
    jobcontrol::SETQUALIFIER(*job, "MVI", 1);
    parseModel(*job, "y ~ mu A");
    formDesign(*job);
    ASSERT_EQ(job->JOBSTATUS, 0);
    // Records with y missing are dropped; a missing A counts as zero.
    EXPECT_EQ(designRows(*job), (std::vector<R>{{{1, 10}, {2, 1}, {5, 1}},
                                                {{1, 12}, {5, 1}},
                                                {{1, 13}, {4, 1}, {5, 1}}}));
    EXPECT_NE(resultsText(*job).find("They were treated as zeros."), std::string::npos);
  }
  {
    auto job = makeJob({{"y", 0, 1}, {"A", 2, 3}}, data);
    jobcontrol::SETQUALIFIER(*job, "MVE", 1);
    parseModel(*job, "y ~ mu A");
    formDesign(*job);
    ASSERT_EQ(job->JOBSTATUS, 0);
    EXPECT_EQ(designRows(*job), (std::vector<R>{{{1, 10}, {2, 1}, {5, 1}}, {{1, 13}, {4, 1}, {5, 1}}}));
  }
  {
    // With mv each missing response gets an equation of its own, valued -1.
    auto job = makeJob({{"y", 0, 1}, {"A", 2, 3}}, {{10, 1}, {NA, 2}, {12, 3}, {NA, 1}});
    parseModel(*job, "y ~ mu A !r mv");
    formDesign(*job);
    ASSERT_EQ(job->JOBSTATUS, 0);
    // A 2..4, mu 5, mv 6..7.
    EXPECT_EQ(fittedNames(*job), (std::vector<std::string>{"A", "mu", "mv"}));
    EXPECT_EQ(designRows(*job), (std::vector<R>{{{1, 10}, {2, 1}, {5, 1}},
                                                {{1, 0}, {3, 1}, {5, 1}, {6, -1}},
                                                {{1, 12}, {4, 1}, {5, 1}},
                                                {{1, 0}, {2, 1}, {5, 1}, {7, -1}}}));
  }
}

TEST(Design, BivariateWithTrait) {
  auto job = makeJob({{"y1", 0, 1}, {"y2", 0, 1}, {"A", 2, 2}},
                     {{1, 2, 1}, {3, NA, 2}, {NA, NA, 1}});
  parseModel(*job, "y1 y2 ~ Trait Trait.A");
  formDesign(*job);
  ASSERT_EQ(job->JOBSTATUS, 0);
  // Trait.A eq 2..5 (trait slowest), Trait eq 6..7; the record missing both traits is dropped.
  EXPECT_EQ(designRows(*job), (std::vector<R>{{{1, 1}, {2, 1}, {6, 1}},
                                              {{1, 2}, {4, 1}, {7, 1}},
                                              {{1, 3}, {3, 1}, {6, 1}},
                                              {{1, MISSINGVALUE8}, {5, 1}, {7, 1}}}));
  // The default residual model units.us(Trait), shrunk by the dropped record.
  ASSERT_EQ(job->model.RESIDTERMS.size(), 1u);
  EXPECT_EQ(datainput::VAR(*job, job->model.RESIDTERMS[0].word(TermWord::kVariable)).NAME, "units.us(Trait)");
  EXPECT_EQ(job->model.RESIDTERMS[0].word(TermWord::kSize), 4);
  EXPECT_EQ(datainput::VAR(*job, datainput::FINDVARIABLE(*job, "units")).word(VarWord::kLevels), 2);
}

TEST(Design, RandomTermsFollowTheFixedPart) {
  auto job = smallTrial();
  parseModel(*job, "y ~ mu B !r A C");
  formDesign(*job);
  ASSERT_EQ(job->JOBSTATUS, 0);
  // B, mu fixed; the random terms by ascending size: C (2), A (3).
  EXPECT_EQ(fittedNames(*job), (std::vector<std::string>{"B", "mu", "C", "A"}));
  EXPECT_EQ(job->model.NFIXED, 2);
  EXPECT_EQ(job->model.MODELTERMS[2].word(TermWord::kLink), 9999);
  EXPECT_EQ(job->model.MODELTERMS[3].word(TermWord::kLink), 9999);
  EXPECT_EQ(job->model.NDENSE, 4);
  EXPECT_EQ(designRows(*job)[2], (R{{1, 12}, {2, 1}, {4, 1}, {6, 1}, {9, 1}}));
}

// xtd(A,2) is A's indicator followed by two columns that take no data (the factors of an
// extended factor-analytic structure): 3 + 2 levels, in either place of the product.
TEST(Design, ExtendedDesignLeavesItsLastColumnsEmpty) {
  struct Case {
    std::string model;
    std::vector<R> rows;
  };
  // mu is equation 2; the random term takes 3..12. xtd(A,2).B: level (a, b) at 3 + 2(a-1) + b-1;
  // B.xtd(A,2): level (b, a) at 3 + 5(b-1) + a-1, so columns 6, 7, 11 and 12 stay empty.
  const Case cases[] = {
      {"y ~ mu !r xtd(A,2).B", {{{1, 10}, {2, 1}, {3, 1}}, {{1, 11}, {2, 1}, {6, 1}},
                                {{1, 12}, {2, 1}, {7, 1}}, {{1, 13}, {2, 1}, {4, 1}}}},
      {"y ~ mu !r B.xtd(A,2)", {{{1, 10}, {2, 1}, {3, 1}}, {{1, 11}, {2, 1}, {9, 1}},
                                {{1, 12}, {2, 1}, {5, 1}}, {{1, 13}, {2, 1}, {8, 1}}}},
  };
  for (const Case& c : cases) {
    auto job = smallTrial();
    parseModel(*job, c.model);
    formDesign(*job);
    ASSERT_EQ(job->JOBSTATUS, 0) << c.model;
    EXPECT_EQ(job->model.NEXTEQN, 12) << c.model;
    EXPECT_EQ(designRows(*job), c.rows) << c.model;
  }
}

TEST(Design, AtTraitGatesRowsOfOneTrait) {
  auto job = makeJob({{"y1", 0, 1}, {"y2", 0, 1}, {"A", 2, 2}}, {{1, 2, 1}, {3, 4, 2}});
  parseModel(*job, "y1 y2 ~ Trait at(Trait,2).A");
  formDesign(*job);
  ASSERT_EQ(job->JOBSTATUS, 0);
  // at(Trait,2).A eq 2..3 on rows of trait 2 only; Trait eq 4..5.
  EXPECT_EQ(designRows(*job), (std::vector<R>{{{1, 1}, {4, 1}}, {{1, 2}, {2, 1}, {5, 1}},
                                              {{1, 3}, {4, 1}}, {{1, 4}, {3, 1}, {5, 1}}}));
}

TEST(Design, FilterQualifiersSelectRecords) {
  // Filter field f: values 2, 0, 2, missing, 1.
  const std::vector<std::vector<float>> data{{1, 2}, {2, 0}, {3, 2}, {4, NA}, {5, 1}};
  auto selected = makeJob({{"y", 0, 1}, {"f", 0, 1}}, data);
  jobcontrol::SETQUALIFIER(*selected, "FIL", 2);
  jobcontrol::SETQUALIFIER(*selected, "SEL", 2);
  parseModel(*selected, "y ~ mu");
  formDesign(*selected);
  ASSERT_EQ(selected->JOBSTATUS, 0);
  EXPECT_EQ(designRows(*selected), (std::vector<R>{{{1, 1}, {2, 1}}, {{1, 3}, {2, 1}}}));
  EXPECT_NE(resultsText(*selected).find(" Note: 3 records FILTERed out; 0 sections filtered out."), std::string::npos);

  auto nonzero = makeJob({{"y", 0, 1}, {"f", 0, 1}}, data);
  jobcontrol::SETQUALIFIER(*nonzero, "FIL", 2);
  parseModel(*nonzero, "y ~ mu");
  formDesign(*nonzero);
  EXPECT_EQ(designRows(*nonzero).size(), 3u);
}

TEST(Design, TraceListsTheDesignSummary) {
  auto job = smallTrial();
  const std::string listing = (korvane_test::processTempDir() / "korvane_model_test.ksl").string();
  jobcontrol::OPENCHANNEL(*job, kKsl, listing, false);
  job->LISTUNIT = kKsl;
  job->TRACEFLAG = 1;
  parseModel(*job, "y ~ mu A");
  formDesign(*job);
  ASSERT_EQ(job->JOBSTATUS, 0);
  jobcontrol::CLOSECHANNEL(*job, kKsl);
  std::ifstream in(listing);
  std::stringstream text;
  text << in.rdbuf();
  const std::string ksl = text.str();
  for (const char* line : {"  SEQ    Size Type   I1   I2  ASTR  Const Model Terms",
                           " Design: Model terms in fitted order",
                           "E40      2      2      3      0      0      2 A",
                           "E40      1   10.0     2    1.0     5    1.0",
                           " Design matrix has 4 rows, 5 columns and 12 nonzero cells."})
    EXPECT_NE(ksl.find(line), std::string::npos) << line;
  EXPECT_NE(resultsText(*job).find(" Note: Model is fitting 4 equations, DENSE portion has 4 equations."), std::string::npos);
}

// Memory running out while the rows are formed: the address space is limited to what the job
// holds before the design and a little more, so the entry lists cannot grow to the design's
// size. The design is given up with the overflow Abort and the size it needs (three entries a
// row over 200000 rows, extrapolated from the rows formed), and its store is left empty. Run
// in a child process, which alone takes the limit and reports what it found on stderr.
TEST(DesignDeathTest, MemoryRunningOutGivesTheOverflowAbort) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves address space of its own";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto formUnderLimit = [] {
    constexpr int kRecords = 200000;
    std::vector<std::vector<float>> records(kRecords);
    for (int r = 0; r < kRecords; ++r) records[r] = {static_cast<float>(r % 97), static_cast<float>(1 + r % 50)};
    auto job = makeJob({{"y", 0, 1}, {"A", 2, 50}}, records);
    parseModel(*job, "y ~ mu A");
    job->JOBSTATUS = 0;
    model::SETUPTERMS(*job);
    constexpr std::size_t kMargin = std::size_t(4) << 20;
    if (!limitAddressSpace(kMargin)) std::exit(2);
    model::FORMDESIGN(*job);
    std::string found = std::string("status ") + (job->JOBSTATUS > 0 ? "failed" : "ok") + "\n";
    for (std::int32_t k = 0; k < job->messages.MSGCOUNT; ++k) found += job->messages.MSGTEXT[k] + "\n";
    found += "rows kept " + std::to_string(job->model.DESIGN.DESIGNPTR.size()) + ", entries kept " +
             std::to_string(job->model.DESIGN.DESIGNCOL.size()) + "\n";
    std::fputs(found.c_str(), stderr);
    std::exit(0);
  };
  EXPECT_EXIT(formUnderLimit(), ::testing::ExitedWithCode(0),
              "status failed\nDesign matrix overflow: Increase workspace\n"
              "Design needs about 0\\.0 GiB for 60[0-9][0-9][0-9][0-9] entries; machine memory [0-9.]+ GiB\n"
              "rows kept 0, entries kept 0\n");
#endif
}

// Design functions worked by hand on the small trial: dev(x) is the covariate itself, but as
// a design function a zero value gives no entry (record 2), unlike the plain covariate; uni(A,1) has one equation per record, set only on the records whose A is level 1
// (records 1 and 4).
TEST(Design, DevAndUniRows) {
  struct Case {
    const char* model;
    std::vector<std::string> order;
    std::vector<R> rows;
  } cases[] = {
      {"y ~ mu dev(x)", {"dev(x)", "mu"},
       {{{1, 10}, {2, 0.5}, {3, 1}}, {{1, 11}, {3, 1}}, {{1, 12}, {2, 2.0}, {3, 1}}, {{1, 13}, {2, 1.5}, {3, 1}}}},
      {"y ~ mu uni(A,1)", {"uni(A,1)", "mu"},
       {{{1, 10}, {2, 1}, {6, 1}}, {{1, 11}, {6, 1}}, {{1, 12}, {6, 1}}, {{1, 13}, {5, 1}, {6, 1}}}},
  };
  for (const Case& c : cases) {
    auto job = smallTrial();
    parseModel(*job, c.model);
    formDesign(*job);
    ASSERT_EQ(job->JOBSTATUS, 0) << c.model;
    EXPECT_EQ(fittedNames(*job), c.order) << c.model;
    EXPECT_EQ(designRows(*job), c.rows) << c.model;
  }
}

// !GDE g keeps the middle of the dense block in model-line order: of the four fixed terms
// only the (5 - g - 1) / 2 outermost pairs are exchanged.
TEST(Design, GdeKeepsTheMiddleOfTheDenseBlock) {
  struct Case {
    int gde;
    std::vector<std::string> order;
  } cases[] = {
      {0, {"C", "B", "A", "mu"}},  // two pairs exchanged: the whole block reversed
      {1, {"C", "A", "B", "mu"}},  // one pair
      {2, {"C", "A", "B", "mu"}},  // (5 - 2 - 1) / 2 = 1 pair
      {3, {"mu", "A", "B", "C"}},  // none
  };
  for (const Case& c : cases) {
    auto job = smallTrial();
    jobcontrol::SETQUALIFIER(*job, "GDE", c.gde);
    parseModel(*job, "y ~ mu A B C");
    formDesign(*job);
    ASSERT_EQ(job->JOBSTATUS, 0) << c.gde;
    EXPECT_EQ(fittedNames(*job), c.order) << c.gde;
    EXPECT_EQ(job->model.NFIXED, 4) << c.gde;
  }
}

// A design larger than the smallest workspace (-w0 leaves room for 4.3 million entries
// below its row table) forms whatever the workspace: the design store lies outside it.
TEST(Design, LargeDesignFormsOutsideTheWorkspace) {
  constexpr std::int32_t kRecords = 1'500'000;  // three entries each: 4.5 million
  std::vector<std::vector<float>> records(kRecords);
  for (std::int32_t r = 0; r < kRecords; ++r) records[r] = {static_cast<float>(r % 2 + 1), 0.5f * (r % 7)};
  auto job = makeJob({{"A", 2, 2}, {"y", 0, 1}}, records);
  ASSERT_TRUE(jobcontrol::ALLOCATEWORKSPACE(job->work, jobcontrol::WORKSPACEELEMENTS(0)));
  parseModel(*job, "y ~ mu A");
  formDesign(*job);
  ASSERT_EQ(job->JOBSTATUS, 0) << job->messages.MSGTEXT[0];
  const model::DESIGNSTORE& d = job->model.DESIGN;
  EXPECT_EQ(job->model.NDESIGNROWS, kRecords);
  EXPECT_EQ(d.ROWS(), kRecords);
  EXPECT_EQ(d.DESIGNCOL.size(), 3u * kRecords);
  // The last row: response 0.5 x ((n - 1) mod 7), record n.
  EXPECT_EQ(d.DESIGNVAL[d.DESIGNPTR[kRecords - 1] - 1], 0.5 * ((kRecords - 1) % 7));
  EXPECT_EQ(d.RECORD(kRecords), kRecords);
}
