#include <gtest/gtest.h>

#include "fixture.h"
#include "model/fittedorder.h"

using namespace korvane;
using namespace korvane::testing;
using korvane::model::TermWord;

namespace {

std::unique_ptr<Job> uwJob(int u, int w) {
  return makeJob({{"y", 0, 1}, {"A", 2, 4}, {"B", 2, 3}, {"U", 2, u}, {"W", 2, w}}, {{1, 1, 1, 1, 1}});
}

}  // namespace

TEST(FittedOrder, DenseBlockReversedRandomTermsBySize) {
  struct Case { int u, w; std::vector<std::string> order; };
  for (const Case& c : {Case{5, 30, {"B", "A", "mu", "U", "W"}}, Case{30, 5, {"B", "A", "mu", "W", "U"}}}) {
    auto job = uwJob(c.u, c.w);
    parseModel(*job, "y ~ mu A B !r U W");
    ASSERT_EQ(job->JOBSTATUS, 0);
    model::FITTEDORDER(*job);
    EXPECT_EQ(fittedNames(*job), c.order);
    EXPECT_EQ(job->model.NFIXED, 3);
    EXPECT_EQ(job->model.NDENSE, 1 + 3 + 4 + 1);
    EXPECT_EQ(job->model.NEXTEQN, 1 + 3 + 4 + 1 + 5 + 30);
    EXPECT_EQ(job->model.NEXTEQN2, job->model.NEXTEQN);
  }
}

TEST(FittedOrder, DenseLimitEndsTheFixedPart) {
  // DEN 10: the response and nine more equations. mu (1) and A (4) fit; B (3) would too,
  // but a 30-level fixed factor does not: the block closes before it, and the terms after
  // the block are ordered by size like random terms.
  auto job = makeJob({{"y", 0, 1}, {"A", 2, 4}, {"B", 2, 3}, {"W", 2, 30}}, {{1, 1, 1, 1}});
  jobcontrol::SETQUALIFIER(*job, "DEN", 10);
  parseModel(*job, "y ~ mu A W B");
  model::FITTEDORDER(*job);
  EXPECT_EQ(fittedNames(*job), (std::vector<std::string>{"A", "mu", "B", "W"}));
  EXPECT_EQ(job->model.NFIXED, 2);
  EXPECT_EQ(job->model.NDENSE, 6);

  // DEN below 10 means 801.
  auto small = makeJob({{"y", 0, 1}, {"A", 2, 4}, {"B", 2, 3}, {"W", 2, 30}}, {{1, 1, 1, 1}});
  jobcontrol::SETQUALIFIER(*small, "DEN", 5);
  parseModel(*small, "y ~ mu A W B");
  model::FITTEDORDER(*small);
  EXPECT_EQ(small->model.NDENSE, 1 + 1 + 4 + 30 + 3);
}

TEST(FittedOrder, InitialValueEndsTheFixedPart) {
  auto job = uwJob(5, 30);
  parseModel(*job, "y ~ mu A 0.5 B");
  ASSERT_EQ(job->JOBSTATUS, 0);
  // A becomes random with 0.5; B follows as random.
  EXPECT_EQ(job->model.MODELTERMS[1].word(TermWord::kSize), 1);
  EXPECT_FLOAT_EQ(job->model.MODELTERMS[1].real(TermWord::kInitial), 0.5f);
  model::FITTEDORDER(*job);
  EXPECT_EQ(job->model.NFIXED, 1);
  EXPECT_EQ(fittedNames(*job), (std::vector<std::string>{"mu", "B", "A"}));
}

TEST(FittedOrder, MissingLevelCountFailsTheDesignPhase) {
  auto job = uwJob(0, 30);
  parseModel(*job, "y ~ mu U");
  model::FITTEDORDER(*job);
  EXPECT_EQ(job->JOBSTATUS, 40102);
}
