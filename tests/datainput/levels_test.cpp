#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "datainput/levels.h"
#include "datainput/vartable.h"
#include "testjob.h"

using namespace korvane;
using namespace korvane::datainput;
using korvane::testing::DataJob;

namespace {

// Checks the red-black rules of a tree in link form and returns its black height
// (-1 when a rule is broken): the root is black, no red node has a red child, and every
// path down holds the same number of black nodes.
int blackHeight(const std::int32_t* links, std::int32_t node, bool red) {
  if (node == 0) return 1;
  int heights[2];
  for (int side = 0; side < 2; ++side) {
    const std::int32_t child = links[2 * (node - 1) + side];
    if (red && child < 0) return -1;
    heights[side] = blackHeight(links, std::abs(child), child < 0);
    if (heights[side] < 0) return -1;
  }
  return heights[0] == heights[1] ? heights[0] + (red ? 0 : 1) : -1;
}

int depth(const std::int32_t* links, std::int32_t node) {
  if (node == 0) return 0;
  return 1 + std::max(depth(links, std::abs(links[2 * (node - 1)])), depth(links, std::abs(links[2 * (node - 1) + 1])));
}

}  // namespace

class LevelTest : public DataJob {
 protected:
  // Variables 1..n: integer factors (kind 2) or label factors (kind 3), tables laid out.
  void factors(std::initializer_list<std::int32_t> kinds, std::int64_t capacity) {
    std::int32_t slot = 0;
    for (std::int32_t kind : kinds) {
      VARREC v;
      v.word(VarWord::kKind) = kind;
      v.word(VarWord::kLevels) = 2;
      v.word(VarWord::kColumn) = job.data.NVARS + 1;
      v.NAME = std::string("f").append(std::to_string(job.data.NVARS + 1));
      const std::int32_t e = APPENDVARIABLE(job, v);
      VAR(job, e).word(VarWord::kTable) = NEWLEVELTABLE(job, kind, e, slot + 1, slot + 12);
      slot += 12;
    }
    job.data.NFIELDS = job.data.NVARS;
    job.data.DATACAPACITY = capacity;
    ASSERT_TRUE(LAYOUTLEVELTABLES(job));
  }
  std::int32_t code(std::int32_t col, std::int32_t record, std::int32_t value) {
    std::int32_t level = 0;
    if (job.data.CLMAP[col - 1].word(ClmapWord::kCount) == 0)
      FIRSTINTLEVEL(job, col, value), level = 1;
    else FINDINTLEVEL(job, col, value, level);
    (void)record;
    return level;
  }
  static std::string name(int r) { return std::string("L").append(std::to_string(r)); }
  std::int32_t label(std::int32_t col, std::int32_t record, const std::string& text) {
    std::int32_t level = 0;
    FINDALPHALEVEL(job, col, text, level, record);
    return level;
  }
};

TEST_F(LevelTest, CodesAreLevelsInOrderOfFirstAppearance) {
  factors({kIntFactor}, 100);
  EXPECT_EQ(code(1, 1, 5), 1);
  EXPECT_EQ(code(1, 2, 3), 2);
  EXPECT_EQ(code(1, 3, 9), 3);
  EXPECT_EQ(code(1, 4, 3), 2);
  const CLMAPCOL& c = job.data.CLMAP[0];
  EXPECT_EQ(LEVELORDER(job, c.word(ClmapWord::kCount), LEVELLINKS(job, 1), c.word(ClmapWord::kRoot)),
            (std::vector<std::int32_t>{2, 1, 3}));
}

TEST_F(LevelTest, IncreasingInsertionsKeepTheTreeBalanced) {
  factors({kIntFactor}, 2000);
  for (int k = 1; k <= 1000; ++k) ASSERT_EQ(code(1, k, k), k);
  const CLMAPCOL& c = job.data.CLMAP[0];
  const std::int32_t* links = LEVELLINKS(job, 1);
  EXPECT_GT(blackHeight(links, c.word(ClmapWord::kRoot), false), 0);
  EXPECT_LE(depth(links, c.word(ClmapWord::kRoot)), 2 * std::log2(1001.0));
  const auto order = LEVELORDER(job, 1000, links, c.word(ClmapWord::kRoot));
  for (int k = 1; k <= 1000; ++k) EXPECT_EQ(order[k - 1], k);
}

TEST_F(LevelTest, RandomInsertionsGiveAValidRedBlackTreeInKeyOrder) {
  factors({kIntFactor}, 5000);
  std::mt19937 gen(7);
  std::vector<std::int32_t> keys;
  for (int k = 0; k < 3000; ++k) keys.push_back(static_cast<std::int32_t>(gen() % 100000) - 50000);
  std::vector<std::int32_t> firstSeen;
  for (std::size_t r = 0; r < keys.size(); ++r) {
    const auto it = std::find(firstSeen.begin(), firstSeen.end(), keys[r]);
    const std::int32_t expected = static_cast<std::int32_t>(it - firstSeen.begin()) + 1;
    if (it == firstSeen.end()) firstSeen.push_back(keys[r]);
    ASSERT_EQ(code(1, static_cast<std::int32_t>(r) + 1, keys[r]), expected);
  }
  const CLMAPCOL& c = job.data.CLMAP[0];
  const std::int32_t* links = LEVELLINKS(job, 1);
  EXPECT_GT(blackHeight(links, c.word(ClmapWord::kRoot), false), 0);
  const auto order = LEVELORDER(job, c.word(ClmapWord::kCount), links, c.word(ClmapWord::kRoot));
  ASSERT_EQ(order.size(), firstSeen.size());
  for (std::size_t k = 1; k < order.size(); ++k)
    EXPECT_LT(firstSeen[order[k - 1] - 1], firstSeen[order[k] - 1]);
}

TEST_F(LevelTest, FullTablesGrowAndKeepEveryTableIntact) {
  // Three tables with room for 100 levels each; the first two overflow several times.
  factors({kIntFactor, kAlphaFactor, kIntFactor}, 100);
  for (int r = 1; r <= 700; ++r) {
    ASSERT_EQ(code(1, r, 1000 + r), r);
    ASSERT_EQ(label(2, r, name(r)), r);
    if (r <= 50) {
      ASSERT_EQ(code(3, r, -r), r);
    }
  }
  for (int r = 1; r <= 700; ++r) {
    EXPECT_EQ(code(1, 0, 1000 + r), r);
    EXPECT_EQ(label(2, -1, name(r)), r);
    if (r <= 50) {
      EXPECT_EQ(code(3, 0, -r), r);
    }
  }
  EXPECT_EQ(job.messages.MSGCOUNT, 0);
  // Packing keeps levels, codes and labels and leaves no free slot.
  PACKLEVELTABLES(job);
  EXPECT_EQ(job.work.IWUSED, 3 * 700 + 2 * 700 + 3 * 50);
  for (int r = 1; r <= 700; r += 37) {
    EXPECT_EQ(code(1, 0, 1000 + r), r);
    EXPECT_EQ(LEVELLABEL(job, 2, r), name(r));
  }
  EXPECT_EQ(code(3, 0, 999), 0);
  EXPECT_TRUE(queued("Failed to find factor level 999"));
}

TEST_F(LevelTest, LabelsCompareOnTheLabelLength) {
  job.data.LABELLEN = 4;
  factors({kAlphaFactor}, 100);
  EXPECT_EQ(label(1, 1, "ab"), 1);
  EXPECT_EQ(label(1, 2, "ab "), 1);
  EXPECT_EQ(label(1, 3, "abcdX"), 2);
  EXPECT_EQ(label(1, 4, "abcdY"), 2);
  EXPECT_EQ(label(1, 5, "B"), 3);
  EXPECT_EQ(label(1, 6, "a"), 4);
  const CLMAPCOL& c = job.data.CLMAP[0];
  // B sorts before a; A before AB.
  EXPECT_EQ(LEVELORDER(job, c.word(ClmapWord::kCount), LEVELLINKS(job, 1), c.word(ClmapWord::kRoot)),
            (std::vector<std::int32_t>{3, 4, 1, 2}));
}

TEST_F(LevelTest, LabelStoreGrowthRules) {
  VARREC a;
  a.word(VarWord::kKind) = kAlphaFactor;
  a.word(VarWord::kLevels) = 5;
  a.word(VarWord::kTable) = 1;
  APPENDVARIABLE(job, a);
  a.word(VarWord::kLevels) = 3;
  APPENDVARIABLE(job, a);
  job.data.LABELLEN = 10;
  GROWLABELS(job, 4);
  EXPECT_EQ(job.data.LABELLEN, 12);                   // rounded up to a multiple of 4
  EXPECT_EQ(job.data.LABELCAPACITY, 100 + 15 + 13);  // 100 + sum of (levels + 10)
  GROWLABELS(job, 20);
  EXPECT_EQ(job.data.LABELCAPACITY, 128);            // needed + 100 fits: unchanged
  GROWLABELS(job, 100);
  EXPECT_EQ(job.data.LABELCAPACITY, 228);
  EXPECT_EQ(GROWLABELS2(job, 50), 328);
  std::string quoted = "\"New South Wales\"  x";
  QUOTEDNAME(quoted);
  EXPECT_EQ(quoted, "New_South_Wales");
}

// Levels already seen are found through a hash index kept across records: with many levels
// (the index is rebuilt larger several times and the tables grow and move) every code and
// label must still get the level of its first appearance. Labels are one level when they agree
// once cut to the label length and blank-padded; letters of another case are another label.
TEST_F(LevelTest, ManyLevelsKeepTheOrderOfFirstAppearance) {
  job.data.LABELLEN = 8;
  factors({kAlphaFactor, kIntFactor}, 100);
  auto key = [](std::string s) {
    s.resize(std::min<std::size_t>(s.size(), 8));
    return s.substr(0, s.find_last_not_of(' ') + 1);
  };
  std::mt19937 gen(2026);
  std::vector<std::string> labels, labelsSeen;
  std::vector<std::int32_t> codes, codesSeen;
  for (int r = 1; r <= 6000; ++r) {
    const std::uint32_t k = gen() % 2500;
    std::string text = (k % 3 == 0 ? "lev" : "LEV") + std::to_string(k / 3);
    if (k % 5 == 0) text += "  ";                // trailing blanks: the same label
    if (k % 7 == 0) text += "longtail" + std::to_string(r);  // cut to 8: agrees with its head
    labels.push_back(text);
    codes.push_back(static_cast<std::int32_t>(k % 2 == 0 ? k * 65537u : 0u - k));
  }
  for (std::size_t r = 0; r < labels.size(); ++r) {
    const auto first = [](auto& seen, const auto& x) {
      const auto it = std::find(seen.begin(), seen.end(), x);
      if (it == seen.end()) seen.push_back(x);
      return static_cast<std::int32_t>(std::find(seen.begin(), seen.end(), x) - seen.begin()) + 1;
    };
    const auto record = static_cast<std::int32_t>(r) + 1;
    ASSERT_EQ(label(1, record, labels[r]), first(labelsSeen, key(labels[r]))) << labels[r];
    ASSERT_EQ(code(2, record, codes[r]), first(codesSeen, codes[r])) << codes[r];
  }
  EXPECT_GT(labelsSeen.size(), 1500u);
  for (std::size_t k = 0; k < labelsSeen.size(); ++k) {
    EXPECT_EQ(label(1, -1, labelsSeen[k] + " "), static_cast<std::int32_t>(k) + 1);
    EXPECT_EQ(LEVELLABEL(job, 1, static_cast<std::int32_t>(k) + 1), labelsSeen[k]);
  }
  PACKLEVELTABLES(job);
  for (std::size_t k = 0; k < codesSeen.size(); k += 7)
    EXPECT_EQ(code(2, 0, codesSeen[k]), static_cast<std::int32_t>(k) + 1);
  EXPECT_EQ(label(1, -1, "lev1x"), 0);
  EXPECT_TRUE(queued("Failed to find factor level lev1x"));
}
