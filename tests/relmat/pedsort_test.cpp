// The birth-order sort: the worked order, the sorted file, pedigrees listed youngest first,
// a deep reversed line, the failure on an individual that is its own ancestor, and the
// generation summary.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pedjob.h"

namespace korvane::relmat::testing {
namespace {

using PedSort = PedJob;

TEST_F(PedSort, WorkedOrderAndSortedFile) {
  // Identifiers are numbered K 1, D 2, X 3, A 4, B 5 as met; the order is D, A, B, K, X.
  ASSERT_TRUE(readPedigree("X K D\nK A B\n")) << results();
  EXPECT_EQ(birthOrder(), (std::vector<std::string>{"D", "A", "B", "K", "X"}));
  EXPECT_EQ(korvane_test::fileText(path("job_5.ped")), "D,0,0\nA,0,0\nB,0,0\nK,A,B\nX,K,D\n");
  EXPECT_NE(results().find(" Pedigree was sorted into birth order."), std::string::npos);
  // Level codes: word 7 of each identifier (by its number) is its position.
  EXPECT_EQ(PEDIGREELEVEL(job, "K"), 4);
  EXPECT_EQ(PEDIGREELEVEL(job, "D"), 1);
  EXPECT_EQ(PEDIGREELEVEL(job, "Q"), kNotInPedigree);
  EXPECT_EQ(PEDIGREELEVEL(job, "NA"), 0);
}

std::string named(char letter, int k) { return std::string(1, letter).append(std::to_string(k)); }

TEST_F(PedSort, YoungestFirstAndDeepReversedLinesGiveTheTabularInverse) {
  // A line of 60 generations, each a cross of the previous one with a new base animal,
  // listed youngest first; then a family listed offspring-first.
  std::vector<Line> lines;
  for (int g = 60; g >= 1; --g) lines.push_back({named('G', g), g == 1 ? "0" : named('G', g - 1), named('M', g)});
  for (const Line& l : std::vector<Line>{{"O3", "O1", "O2"}, {"O2", "G5", "G7"}, {"O1", "G30", "M4"}})
    lines.push_back(l);
  ASSERT_TRUE(readPedigree(pedigreeText(lines))) << results();
  std::vector<std::string> order;
  Dense A = tabularA(lines, Mode::Standard, order);
  const double logdet = invertSPD(A);
  EXPECT_LT(maxDifference(entryInverse(), birthOrder(), A, order), 1e-9);
  EXPECT_NEAR(entryLogDet(), logdet, 1e-9);
  EXPECT_NE(results().find(" 60 generations."), std::string::npos) << results();
}

TEST_F(PedSort, OwnGrandparentFailsWithTheExtract) {
  EXPECT_FALSE(readPedigree("A 0 0\nB A C\nC B A\nD A 0\n"));
  EXPECT_TRUE(queued("Failed to sort pedigree "));
  const std::string ksr = results();
  EXPECT_NE(ksr.find(" Failed to put the pedigree into a coherant birth order."), std::string::npos);
  EXPECT_NE(ksr.find(" At least 1 individual is a descendent of itself."), std::string::npos);
  // The extract names B and C with their parents.
  EXPECT_NE(ksr.find("B       "), std::string::npos) << ksr;
  EXPECT_NE(ksr.find("C       "), std::string::npos) << ksr;
}

TEST_F(PedSort, GenerationRangesOfIndividualsWithoutProgeny) {
  ASSERT_TRUE(readPedigree("A 0 0\nB 0 0\nC A B\nD C B\nE A 0\n")) << results();
  const std::string ksr = results();
  // D: sire line A-C-D (3), dam line B (2); E: 2 and 1.
  EXPECT_NE(ksr.find(" Generation of individuals without progeny range 2 to 3 on the Sire side,\n" +
                     std::string(49, ' ') + "1 to 2 on the Dam side,"),
            std::string::npos)
      << ksr;
}

}  // namespace
}  // namespace korvane::relmat::testing
