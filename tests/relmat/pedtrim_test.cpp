// Trimming the pedigree to the relatives of the individuals with data (!TRIM): the keep
// value, ancestors with a single offspring, !NO, and the failures of the data file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pedjob.h"

namespace korvane::relmat::testing {
namespace {

// K is the sire of both individuals with data; L and M lead to one each; C to two through
// them; Z is unrelated.
const char* const kPedigree = "A 0 0\nB 0 0\nC 0 0\nD 0 0\nE 0 0\nK A B\nL C D\nM C E\nX K L\nY K M\nZ 0 0\n";

class PedTrim : public PedJob {
 protected:
  void SetUp() override {
    PedJob::SetUp();
    write("data.txt", "animal y\nX 1.5\nY 2.0\nY 2.5\n0 1.0\nNA 3.0\n");
  }
  bool trim(const std::string& request) { return readPedigree(kPedigree, "!TRIM " + path("data.txt") + " " + request); }
};

TEST_F(PedTrim, KeepValuesAndSingleOffspringAncestors) {
  const struct {
    const char* request;
    std::vector<std::string> kept;
    const char* sortedFile;
  } cases[] = {
      // One generation: L and M lead to one individual each and become unknown parents.
      {"!SKIP 1 !KEEP 1", {"K", "X", "Y"}, "K,0,0\nX,K,0\nY,K,0\n"},
      {"!SKIP 1 !KEEP 1 !NO", {"K", "L", "M", "X", "Y"}, "K,0,0\nL,0,0\nM,0,0\nX,K,L\nY,K,M\n"},
      {"!SKIP 1 !KEEP 0", {"X", "Y"}, "X,0,0\nY,0,0\n"},
      // Ten generations (60 counts as 10): A, B, D, E lead to one offspring each and go; C stays.
      {"!SKIP 1 !KEEP 60", {"C", "K", "L", "M", "X", "Y"}, "C,0,0\nK,0,0\nL,C,0\nM,C,0\nX,K,L\nY,K,M\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    ASSERT_TRUE(trim(c.request)) << results();
    EXPECT_EQ(birthOrder(), c.kept);
    EXPECT_EQ(field(job.relmat.entry(1), kOrder), static_cast<std::int64_t>(c.kept.size()));
    EXPECT_EQ(korvane_test::fileText(path("job_" + std::to_string(c.kept.size()) + ".ped")), c.sortedFile);
    const std::string ksr = results();
    EXPECT_NE(ksr.find("         2 individuals have a record in the data file"), std::string::npos) << ksr;
    EXPECT_NE(ksr.find(" Note: " + std::to_string(11 - c.kept.size()) + " individuals trimmed from the pedigree, " +
                       std::to_string(c.kept.size()) + " kept."),
              std::string::npos)
        << ksr;
    EXPECT_NE(ksr.find(" The animals with data are on average at generation"), std::string::npos);
    // Trimmed individuals are no levels of the pedigree factor.
    EXPECT_EQ(PEDIGREELEVEL(job, "Z"), kNotInPedigree);
    TearDown();
    SetUp();
  }
}

TEST_F(PedTrim, WithoutKeepNothingIsCut) {
  ASSERT_TRUE(trim("!SKIP 1")) << results();
  EXPECT_EQ(job.ped.tree.COUNT, 11);
  EXPECT_EQ(results().find(" The animals with data are on average"), std::string::npos);
}

TEST_F(PedTrim, DataFileFailures) {
  // Not found: the request is ignored.
  ASSERT_TRUE(readPedigree(kPedigree, "!TRIM " + path("none.txt") + " !KEEP 1")) << results();
  EXPECT_EQ(job.ped.tree.COUNT, 11);
  EXPECT_NE(results().find(" Note: Ignoring !TRIM " + path("none.txt") + " !KEEP 1\n         File not found"),
            std::string::npos)
      << results();
  TearDown();
  SetUp();
  // The header line read as an identifier that the pedigree does not hold.
  EXPECT_FALSE(trim("!KEEP 1"));
  EXPECT_NE(results().find(" Error: Identifier animal found in the TRIM data file\n        but not in the pedigree."),
            std::string::npos)
      << results();
}

}  // namespace
}  // namespace korvane::relmat::testing
