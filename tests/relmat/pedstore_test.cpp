// The pedigree identifier store: unknown-parent tokens, the key order of the search tree,
// its balance, the parent checks of repeated identifiers and the upper-case rule.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "datainput/levels.h"
#include "pedjob.h"

namespace korvane::relmat::testing {
namespace {

class PedStore : public PedJob {
 protected:
  void SetUp() override {
    PedJob::SetUp();
    PEDSTORERESET(job, 1);
  }
  std::int32_t insert(const std::string& id, std::int32_t sire = 0, std::int32_t dam = 0) {
    return PEDLOOKUP(job, id, sire, dam);
  }
  // Identifiers in key order, by an in-order walk of the tree.
  std::vector<std::string> keyOrder() {
    const PEDIDTREE& T = job.ped.tree;
    std::vector<std::string> ids;
    for (std::int32_t k : datainput::LEVELORDER(job, T.COUNT, job.work.IPTR(T.LINKPOS), T.ROOT))
      ids.push_back(PEDIDTEXT(job, k));
    return ids;
  }
  int depth(std::int32_t node) {
    if (node == 0) return 0;
    const std::int32_t* links = job.work.IPTR(job.ped.tree.LINKPOS);
    node = std::abs(node);
    return 1 + std::max(depth(links[2 * (node - 1)]), depth(links[2 * (node - 1) + 1]));
  }
};

TEST_F(PedStore, UnknownTokensAreNotStored) {
  for (const char* id : {"0", "*", ".", "NA", ""}) EXPECT_EQ(insert(id), 0) << id;
  EXPECT_EQ(job.ped.tree.COUNT, 0);
  for (const char* id : {"00", "NA1", "na"}) EXPECT_GT(insert(id), 0) << id;
  std::string na = "na";
  NORMALISEID(na);
  EXPECT_EQ(na, "NA");
  EXPECT_TRUE(UNKNOWNID(na));
}

TEST_F(PedStore, KeysOrderByWordsThenByLength) {
  const std::string nine = "ABCDEFGHI", eight = "ABCDEFGH";
  const std::string long64(64, 'Z');
  for (const std::string& id : {std::string("ABC"), std::string("AB_"), std::string("AB"), nine, eight, long64})
    insert(id);
  EXPECT_EQ(keyOrder(), (std::vector<std::string>{"AB", "ABC", "ABCDEFGH", "ABCDEFGHI", "AB_", long64}));
  // Found again by text, numbered in order of first appearance.
  EXPECT_EQ(PEDLOOKUP(job, "ABCDEFGHI", -1, 0), 4);
  EXPECT_EQ(PEDLOOKUP(job, long64, -1, 0), 6);
  EXPECT_EQ(PEDLOOKUP(job, "ABCDEFGHIJ", -1, 0), kNotInPedigree);
}

TEST_F(PedStore, AscendingInsertionsKeepTheTreeBalanced) {
  const int n = 5000;
  char id[16];
  for (int k = 1; k <= n; ++k) {
    std::snprintf(id, sizeof id, "ID%06d", k);
    ASSERT_EQ(insert(id), k);
  }
  EXPECT_LE(depth(job.ped.tree.ROOT), 2.0 * std::log2(n + 1.0));
  EXPECT_EQ(keyOrder().size(), static_cast<std::size_t>(n));
  EXPECT_EQ(PEDLOOKUP(job, "ID002500", -1, 0), 2500);
}

TEST_F(PedStore, RepeatedIdentifiersHaveTheirParentsChecked) {
  const std::int32_t a = insert("A"), b = insert("B"), c = insert("C");
  const std::int32_t x = insert("X", a, 0);
  // The same parents again, and a recorded unknown filled: no conflict.
  EXPECT_EQ(insert("X", a, 0), x);
  EXPECT_EQ(insert("X", a, b), x);
  EXPECT_EQ(job.ped.rec(x).word(kDam), b);
  EXPECT_EQ(job.ERRORCOUNT, 0);
  // Different known parents: one conflict per call, the recorded parents stay; a conflict
  // with the very first identifier counts too.
  insert("X", c, c);
  insert("X", b, a);
  EXPECT_EQ(job.ERRORCOUNT, 2);
  EXPECT_EQ(job.ped.rec(x).word(kSire), a);
  EXPECT_NE(results().find("Pedigree conflict for  X        A        B        given again as  C        C"),
            std::string::npos)
      << results();
  for (int k = 0; k < 18; ++k) insert("X", c, 0);
  EXPECT_FALSE(queued("Pedgigree errors: giving up."));
  insert("X", c, 0);
  EXPECT_EQ(job.ERRORCOUNT, 21);
  EXPECT_TRUE(queued("Pedgigree errors: giving up."));
}

TEST_F(PedStore, UpperCaseRule) {
  std::string id = "ab c{|}~";
  NORMALISEID(id);
  EXPECT_EQ(id, "AB_C[\\]^");
  std::string trailing = "x y  ";
  NORMALISEID(trailing);
  EXPECT_EQ(trailing, "X_Y  ");
}

}  // namespace
}  // namespace korvane::relmat::testing
