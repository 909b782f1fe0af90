// The inverse numerator relationship matrix against the dense inverse of A built by the
// tabular method: random unsorted pedigrees with unknown parents, inbreeding and selfing,
// every special mode, genetic groups, and the inbreeding coefficients of the one pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "pedjob.h"

namespace korvane::relmat::testing {
namespace {

// A small generator of its own, so that the pedigrees are the same on every platform.
struct Lcg {
  std::uint64_t s;
  std::uint32_t next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(s >> 33);
  }
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint32_t>(n)); }
};

// n animals in a few generations of a small population, so that relatives mate; about one
// parent in six unknown, some selfings; the lines are listed in a shuffled order.
std::vector<Line> randomPedigree(std::uint64_t seed, int n, bool selfing) {
  Lcg r{seed};
  std::vector<Line> lines;
  const int founders = std::max(2, n / 5);
  for (int k = 0; k < n; ++k) {
    Line l{"A" + std::to_string(k + 1), "0", "0"};
    if (k >= founders) {
      l.sire = lines[r.below(k)].id;
      l.dam = lines[r.below(k)].id;
      if (selfing && r.below(8) == 0) l.dam = l.sire;
      if (r.below(6) == 0)
        l.sire = "0";
      else if (r.below(6) == 0)
        l.dam = "0";
      if (l.sire == l.dam && l.sire == "0") l.dam = lines[r.below(k)].id;
    }
    lines.push_back(l);
  }
  for (int k = n - 1; k > 0; --k) std::swap(lines[k], lines[r.below(k + 1)]);
  return lines;
}

class AInverse : public PedJob {
 protected:
  // Reads the pedigree and compares entry 1 with the inverse of the tabular A.
  void expectInverse(const std::vector<Line>& lines, Mode mode, const std::string& qualifiers, bool extras = false,
                     double P = 0.0) {
    std::string text = pedigreeText(lines, extras);
    if (mode == Mode::Supplied) {
      text.clear();
      for (const Line& l : lines) text += l.id + " " + l.sire + " " + l.dam + " " + std::to_string(l.supplied) + "\n";
    }
    ASSERT_TRUE(readPedigree(text, qualifiers)) << results();
    std::vector<std::string> order;
    Dense A = tabularA(lines, mode, order, P);
    const double logdet = invertSPD(A);
    const Dense mine = entryInverse();
    ASSERT_EQ(mine.n, A.n);
    EXPECT_LT(maxDifference(mine, birthOrder(), A, order), 1e-9);
    EXPECT_NEAR(entryLogDet(), logdet, 1e-9);
  }
};

TEST_F(AInverse, RandomUnsortedPedigreesEqualTheTabularInverse) {
  const struct {
    std::uint64_t seed;
    int n;
    bool selfing;
  } cases[] = {{1, 5, false}, {2, 12, false}, {3, 30, true}, {4, 30, false}, {5, 25, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    expectInverse(randomPedigree(c.seed, c.n, c.selfing), Mode::Standard, "");
    TearDown();
    SetUp();
  }
}

// Founders that appear only as parents (their own lines left out of the file) are base
// animals: the inverse is that of the complete pedigree.
TEST_F(AInverse, ParentsListedOnlyAsParentsAreBaseAnimals) {
  std::vector<Line> lines = randomPedigree(6, 20, false);
  std::set<std::string> parents;
  for (const Line& l : lines) parents.insert({l.sire, l.dam});
  std::erase_if(lines, [&](const Line& l) { return l.sire == "0" && l.dam == "0" && !parents.count(l.id); });
  std::vector<Line> listed;
  for (const Line& l : lines)
    if (l.sire != "0" || l.dam != "0") listed.push_back(l);
  ASSERT_LT(listed.size(), lines.size());
  ASSERT_TRUE(readPedigree(pedigreeText(listed), "")) << results();
  std::vector<std::string> order;
  Dense A = tabularA(lines, Mode::Standard, order, 0.0);
  const double logdet = invertSPD(A);
  const Dense mine = entryInverse();
  ASSERT_EQ(mine.n, A.n);
  EXPECT_LT(maxDifference(mine, birthOrder(), A, order), 1e-9);
  EXPECT_NEAR(entryLogDet(), logdet, 1e-9);
}

TEST_F(AInverse, SpecialModesEqualTheirTabularRules) {
  const std::vector<Line> pedigree = {{"S1", "0", "0", 1},   {"D1", "0", "0", 2},   {"D2", "0", "0", 2},
                                      {"C1", "S1", "D1", 2}, {"C2", "S1", "D1", 1}, {"C3", "S1", "D2", 2},
                                      {"G1", "C2", "C1", 2}, {"G2", "C2", "C3", 1}, {"G3", "0", "C3", 2},
                                      {"H1", "G2", "G1", 2}, {"H2", "C2", "0", 1}};
  const struct {
    Mode mode;
    const char* qualifiers;
    bool extras;
    double P;
  } cases[] = {{Mode::GrandSire, "!MGS", false, 0.0},
               {Mode::OpenPollinated, "!SELF 0.25", false, 0.25},
               {Mode::XLinked, "!W", true, 0.0},
               {Mode::InbredLines, "!H", false, 0.0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qualifiers);
    expectInverse(pedigree, c.mode, c.qualifiers, c.extras, c.P);
    TearDown();
    SetUp();
  }
}

TEST_F(AInverse, SuppliedInbreedingSetsTheDiagonalOfA) {
  std::vector<Line> lines = {{"B1", "0", "0"},   {"B2", "0", "0"},  {"B3", "0", "0"},   {"C1", "B1", "B2"},
                             {"C2", "B1", "B2"}, {"C3", "B3", "0"}, {"D1", "C1", "C2"}, {"D2", "C1", "C3"}};
  const double supplied[] = {0.2, 3.0, 0.0, 0.1, 2.0, 0.4, 0.05, 0.9};
  for (std::size_t k = 0; k < lines.size(); ++k) lines[k].supplied = supplied[k];
  expectInverse(lines, Mode::Supplied, "!F");
}

// Westell-Quaas groups: with Q the group proportions of the animals, the inverse over
// (groups, animals) is [Q'A^-1 Q, -Q'A^-1; -A^-1 Q, A^-1] with A^-1 over the animals.
TEST_F(AInverse, GeneticGroupsFormTheAugmentedInverse) {
  const std::string text = "GA 0 0\nGB 0 0\nS1 GA GB\nD1 GA GA\nD2 GB GB\nC1 S1 D1\nC2 S1 D2\nC3 C1 GB\nC4 C1 C2\n";
  ASSERT_TRUE(readPedigree(text, "!GROUPS 2")) << results();
  const std::vector<Line> animals = {{"S1", "0", "0"},   {"D1", "0", "0"},  {"D2", "0", "0"},  {"C1", "S1", "D1"},
                                     {"C2", "S1", "D2"}, {"C3", "C1", "0"}, {"C4", "C1", "C2"}};
  std::vector<std::string> order;
  Dense Ainv = tabularA(animals, Mode::Standard, order);
  const double logdet = invertSPD(Ainv);
  // Group proportions, in the oracle's order of the animals.
  const std::map<std::string, std::vector<double>> Q = {
      {"S1", {0.5, 0.5}},   {"D1", {1, 0}},         {"D2", {0, 1}},    {"C1", {0.75, 0.25}},
      {"C2", {0.25, 0.75}}, {"C3", {0.375, 0.625}}, {"C4", {0.5, 0.5}}};
  const int na = Ainv.n, n = na + 2;
  Dense want;
  want.n = n;
  want.a.assign(static_cast<std::size_t>(n) * n, 0.0);
  std::vector<std::string> names = {"GA", "GB"};
  names.insert(names.end(), order.begin(), order.end());
  for (int i = 0; i < na; ++i)
    for (int j = 0; j < na; ++j) want.at(2 + i, 2 + j) = Ainv.at(i, j);
  for (int g = 0; g < 2; ++g)
    for (int i = 0; i < na; ++i) {
      double v = 0.0;
      for (int k = 0; k < na; ++k) v -= Ainv.at(i, k) * Q.at(order[k])[g];
      want.at(2 + i, g) = want.at(g, 2 + i) = v;
    }
  for (int g = 0; g < 2; ++g)
    for (int h = 0; h < 2; ++h) {
      double v = 0.0;
      for (int i = 0; i < na; ++i)
        for (int k = 0; k < na; ++k) v += Q.at(order[i])[g] * Ainv.at(i, k) * Q.at(order[k])[h];
      want.at(g, h) = v;
    }
  EXPECT_LT(maxDifference(entryInverse(), birthOrder(), want, names), 1e-9);
  EXPECT_NEAR(entryLogDet(), logdet, 1e-9);
  EXPECT_EQ(field(job.relmat.entry(1), kNoVariance), 2);
}

// R7WAIG on a store of its own: parents as positions in birth order.
struct Pass {
  std::vector<PEDREC> ped;
  std::vector<std::int32_t> cells, links, sex;
  std::vector<double> values, F, onePlusF, d, L, v;
  AINVSTORE S;
  AINVARRAYS a;
  AINVRESULT result;

  Pass(Job& job, const std::vector<std::pair<int, int>>& parents, AINVPARAMS p = {}, int groups = 0,
       const std::vector<int>& sexes = {}) {
    const int n = static_cast<int>(parents.size());
    const std::size_t m = static_cast<std::size_t>(n) + 1;
    for (const auto& [s, t] : parents) {
      PEDREC r;
      r.word(kSire) = s;
      r.word(kDam) = t;
      ped.push_back(r);
    }
    cells.assign(8 * m, 0);
    values.assign(4 * m, 0.0);
    links.assign(m, 0);
    sex.assign(m, 0);
    F.assign(m, 0.0);
    onePlusF = d = L = v = F;
    S.cells = cells.data();
    S.values = values.data();
    S.capacity = static_cast<std::int64_t>(4 * m);
    a.F = F.data();
    a.onePlusF = onePlusF.data();
    a.d = d.data();
    a.L = L.data();
    a.links = links.data();
    a.v = v.data();
    for (std::size_t k = 0; k < sexes.size(); ++k) sex[k + 1] = sexes[k];
    a.sex = sex.data();
    result = R7WAIG(job, S, n, p, groups, ped, a);
  }
  // Element (i, j), j <= i, of the linked rows (the sum of the cells of that column).
  double at(int i, int j) {
    double sum = 0.0;
    for (std::int64_t c = i; c > 0; c = S.next(c))
      if (S.column(c) == j) sum += S.value(c);
    return sum;
  }
};

TEST_F(AInverse, InbreedingCoefficientsAreTheDiagonalOfAMinusOne) {
  const std::vector<Line> lines = randomPedigree(7, 30, true);
  std::vector<std::string> order;
  const Dense A = tabularA(lines, Mode::Standard, order);
  std::map<std::string, int> pos;
  for (std::size_t i = 0; i < order.size(); ++i) pos[order[i]] = static_cast<int>(i) + 1;
  std::map<std::string, std::pair<int, int>> parentsOf;
  for (const Line& l : lines) parentsOf[l.id] = {unknown(l.sire) ? 0 : pos[l.sire], unknown(l.dam) ? 0 : pos[l.dam]};
  std::vector<std::pair<int, int>> parents;
  for (const std::string& id : order) parents.push_back(parentsOf.count(id) ? parentsOf[id] : std::pair{0, 0});
  Pass pass(job, parents);
  ASSERT_EQ(pass.result.status, 0);
  double most = 0.0;
  for (int i = 0; i < A.n; ++i) {
    EXPECT_NEAR(pass.F[i + 1], A.at(i, i) - 1.0, 1e-12) << order[i];
    EXPECT_NEAR(pass.onePlusF[i + 1], A.at(i, i), 1e-12);
    most = std::max(most, pass.F[i + 1]);
  }
  EXPECT_GT(most, 0.2);  // the case holds real inbreeding
}

TEST_F(AInverse, WorkedCasesOfTheOnePass) {
  {  // A selfing of a base parent.
    Pass p(job, {{0, 0}, {1, 1}});
    EXPECT_DOUBLE_EQ(p.d[2], 0.5);
    EXPECT_DOUBLE_EQ(p.F[2], 0.5);
    EXPECT_DOUBLE_EQ(p.at(2, 1), -2.0);
    EXPECT_DOUBLE_EQ(p.at(1, 1), 1.0 + 2.0);
  }
  {  // Successive full sibs share the first one's coefficient.
    Pass p(job, {{0, 0}, {0, 0}, {1, 2}, {1, 2}, {3, 4}, {3, 4}});
    EXPECT_DOUBLE_EQ(p.F[5], 0.25);
    EXPECT_DOUBLE_EQ(p.F[6], p.F[5]);
  }
  {  // Repeated selfing reaches the caps: F at most 0.99999, d at least 5e-6, also in ln|A|.
    std::vector<std::pair<int, int>> chain = {{0, 0}};
    for (int k = 1; k <= 25; ++k) chain.push_back({k, k});
    Pass p(job, chain);
    EXPECT_DOUBLE_EQ(p.F[26], 0.99999);
    EXPECT_DOUBLE_EQ(p.d[26], 5e-6);
    double sum = 0.0;
    for (int k = 1; k <= 26; ++k) sum += std::log(p.d[k]);
    EXPECT_DOUBLE_EQ(p.result.logdet, sum);
  }
}

TEST_F(AInverse, XLinkedSexCodes) {
  AINVPARAMS x;
  x.Xlink = 1;
  // A male with a known sire and an unknown dam: d = 0.5, a cell (c, s) of 0, nothing added
  // to the sire's row.
  Pass male(job, {{0, 0}, {1, 0}}, x, 0, {1, 1});
  ASSERT_EQ(male.result.status, 0);
  EXPECT_DOUBLE_EQ(male.d[2], 0.5);
  EXPECT_DOUBLE_EQ(male.at(2, 1), 0.0);
  EXPECT_DOUBLE_EQ(male.at(1, 1), 1.0 / 0.5);
  // No sex code: refused with the message; a female first parent: refused at that individual.
  Pass none(job, {{0, 0}, {1, 0}}, x);
  EXPECT_EQ(none.result.status, 1);
  EXPECT_TRUE(queued("Invalid Sex Code in pedigree field 4"));
  Pass wrong(job, {{0, 0}, {1, 0}}, x, 0, {2, 1});
  EXPECT_EQ(wrong.result.status, 2);
}

TEST_F(AInverse, EmptyGroupsBecomeConstraintsOrAreDropped) {
  // Groups 1..4; only group 4 has progeny (with an animal as the other parent).
  const std::vector<std::pair<int, int>> parents = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {4, 4}, {5, 4}};
  Pass p(job, parents, {}, 4);
  ASSERT_EQ(p.result.status, 0);
  // Group 3 follows two empty groups: a sum-to-zero constraint on groups 1 and 2.
  EXPECT_DOUBLE_EQ(p.at(3, 1), 1.0);
  EXPECT_DOUBLE_EQ(p.at(3, 2), 1.0);
  EXPECT_DOUBLE_EQ(p.at(3, 3), 0.0);
  // Groups 1 and 2 drop one each, the constraint two more: none is left as a degree of freedom.
  EXPECT_EQ(p.result.ngroups, 0);
  EXPECT_TRUE(queued(" Empty Genetic Group 3        generated a Constraint"));
  AINVPARAMS drop;
  drop.GROUPDIAG = -1.0;
  Pass q(job, parents, drop, 4);
  EXPECT_EQ(q.result.ngroups, 1);
}

}  // namespace
}  // namespace korvane::relmat::testing
