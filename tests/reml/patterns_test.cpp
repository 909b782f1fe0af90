/*
 * Builds small two-trait residuals in memory and checks how MVPATTERNS groups units by which of
 * their traits were observed. PatternJob fills the job's structure and residual term records and a
 * sparse design from a flat list of responses, ordered trait within unit. Each test then passes
 * both to MVPATTERNS and reads the resulting pattern list, or the message left when no table is
 * made.
 */
#include <gtest/gtest.h>

#include <vector>

#include "jobcontrol/constants.h"
#include "jobcontrol/job.h"
#include "jobcontrol/messages.h"
#include "reml/patterns.h"

using namespace korvane;
using namespace korvane::reml;
using korvane::model::StrucWord;
using korvane::model::TermWord;

namespace {

// A units x us(Trait) residual over `units` units of two traits; responses as given, one
// design entry (the trait mean) after each response.
struct PatternJob {
  Job job;
  model::DESIGNSTORE design;
  explicit PatternJob(const std::vector<double>& y, bool twoRecords = true) {
    auto& m = job.model;
    m.NTRAITS = 2;
    model::STRUCREC units, traits;
    // Two consecutive responses make one unit, so y must have even length.
    units.word(StrucWord::kDimension) = static_cast<int>(y.size()) / 2;
    traits.word(StrucWord::kDimension) = 2;
    traits.word(StrucWord::kClass) = 9;
    m.STRUC = {units, traits};
    model::TERMREC term;
    term.word(TermWord::kSize) = static_cast<int>(y.size());
    // The link packs 10000 times the number of structure records, plus 1: 20001 for units by
    // traits, 10001 for a single record.
    term.word(TermWord::kLink) = (twoRecords ? 20000 : 10000) + 1;
    m.RESIDTERMS = {term};
    // Row pointers are 1-based and advance by 2, as every row holds its response in column 1 and a
    // 1 in column 2 or 3 for its trait.
    design.DESIGNPTR.push_back(1);
    for (std::size_t r = 0; r < y.size(); ++r) {
      design.DESIGNVAL.insert(design.DESIGNVAL.end(), {y[r], 1.0});
      design.DESIGNCOL.insert(design.DESIGNCOL.end(), {1, static_cast<int>(r % 2) + 2});
      design.DESIGNPTR.push_back(design.DESIGNPTR.back() + 2);
    }
  }
};

}  // namespace

TEST(MissingValuePatterns, AllObservedAndMissingTraits) {
  const double M = MISSINGVALUE8;
  {
    PatternJob t({1, 2, 3, 4, 5, 6});
    MVPATTERNLIST mv;
    MVPATTERNS(t.job, t.design, mv);
    ASSERT_EQ(mv.TABLE.size(), 1u);
    EXPECT_EQ(mv.TABLE[0].MASK, 6);
    EXPECT_EQ(mv.TABLE[0].RECORD, 2);
    EXPECT_EQ(mv.TABLE[0].COUNT, 3);
    EXPECT_EQ(mv.UNITPATTERN, (std::vector<std::int32_t>{1, 1, 1}));
    EXPECT_EQ(mv.NMVPATTERNS, 2);
  }
  {
    // Trait 2 missing in three units, trait 1 in one; the complete pattern stays first.
    PatternJob t({1, M, 2, 3, 4, M, M, 5, 6, M});
    MVPATTERNLIST mv;
    MVPATTERNS(t.job, t.design, mv);
    ASSERT_EQ(mv.TABLE.size(), 3u);
    // An observed trait t adds 2^t to the mask: both give 2 + 4 = 6, trait 1 alone 2, trait 2
    // alone 4.
    EXPECT_EQ(mv.TABLE[0].MASK, 6);
    EXPECT_EQ(mv.TABLE[0].COUNT, 1);
    EXPECT_EQ(mv.TABLE[1].MASK, 2);
    EXPECT_EQ(mv.TABLE[1].COUNT, 3);
    EXPECT_EQ(mv.TABLE[2].MASK, 4);
    EXPECT_EQ(mv.TABLE[2].COUNT, 1);
    // Entries are 1-based table positions: the first unit lacks trait 2, yet gets 2 because
    // position 1 is the complete pattern.
    EXPECT_EQ(mv.UNITPATTERN, (std::vector<std::int32_t>{2, 1, 2, 3, 2}));
    // The same masks with trait 1 at bit 0, hence half of 6, 2 and 4.
    EXPECT_EQ(mv.SOLVERMASK, (std::vector<std::int32_t>{3, 1, 2}));
    // The count is one more than the table's size when a table is made.
    EXPECT_EQ(mv.NMVPATTERNS, 4);
  }
}

TEST(MissingValuePatterns, SingleRecordTermWarnsAndLeavesNoTable) {
  PatternJob t({1, MISSINGVALUE8, 2, 3}, false);
  t.job.data.VARTABLE.resize(1);
  t.job.data.VARTABLE[0].NAME = "units";
  // Variable 1 is VARTABLE[0], whose name ends the expected message.
  t.job.model.RESIDTERMS[0].word(TermWord::kVariable) = 1;
  MVPATTERNLIST mv;
  MVPATTERNS(t.job, t.design, mv);
  EXPECT_EQ(mv.NMVPATTERNS, 0);
  EXPECT_TRUE(mv.TABLE.empty());
  ASSERT_EQ(t.job.messages.MSGCOUNT, 1);
  EXPECT_EQ(t.job.messages.MSGTEXT[0], "Missing value pattern checking not available for units");
}
