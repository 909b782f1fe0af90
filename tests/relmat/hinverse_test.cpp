// The combined pedigree-genomic inverse against the dense one written here:
// H^-1 = A^-1 + [0 0; 0 tau G^-1 - omega A22^-1], with A by the tabular method, A22 its
// genotyped block and every inverse by LAPACK; and the identifier-file faults.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "jobcontrol/lapack.h"
#include "jobcontrol/output.h"
#include "pedjob.h"
#include "relmat/relfile.h"

namespace korvane::relmat::testing {
namespace {

// An individual's identifier: "a" and its number.
std::string animal(int number) {
  std::string id = "a";
  id += std::to_string(number);
  return id;
}

// A pedigree of 40 individuals over four generations, listed youngest first so that the
// program must sort it; unknown parents throughout.
std::vector<Line> pedigree() {
  std::vector<Line> lines;
  std::mt19937 rng(99);
  for (int i = 1; i <= 40; ++i) {
    const int gen = (i - 1) / 10;
    auto parent = [&](int offset) {
      if (gen == 0 || rng() % 5 == 0) return std::string("0");
      return animal((gen - 1) * 10 + 1 + (rng() + offset) % 10);
    };
    lines.push_back({animal(i), parent(0), parent(3)});
  }
  std::reverse(lines.begin(), lines.end());
  return lines;
}

class HInverse : public PedJob {};

// A positive definite G over `ids`: the pedigree block shrunk toward the identity with noise.
Dense genomic(const Dense& A22) {
  Dense G = A22;
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> U(-0.05, 0.05);
  for (int i = 0; i < G.n; ++i)
    for (int j = 0; j <= i; ++j) {
      const double v = 0.9 * A22.at(i, j) + (i == j ? 0.1 : U(rng));
      G.at(i, j) = G.at(j, i) = v;
    }
  return G;
}

TEST_F(HInverse, EqualsTheDenseFormula) {
  const std::vector<Line> lines = pedigree();
  ASSERT_TRUE(readPedigree(pedigreeText(lines))) << results();
  std::vector<std::string> order;
  const Dense A = tabularA(lines, Mode::Standard, order);
  std::map<std::string, int> at;
  for (std::size_t i = 0; i < order.size(); ++i) at[order[i]] = static_cast<int>(i);
  // Genotyped: a mix of founders and young animals, in no particular order.
  const std::vector<std::string> typed = {"a37", "a3", "a22", "a15", "a40", "a8", "a29", "a31", "a12", "a1"};
  const int nG = static_cast<int>(typed.size()), n = A.n;
  Dense A22;
  A22.n = nG;
  A22.a.resize(static_cast<std::size_t>(nG) * nG);
  for (int i = 0; i < nG; ++i)
    for (int j = 0; j < nG; ++j) A22.at(i, j) = A.at(at[typed[i]], at[typed[j]]);
  const Dense G = genomic(A22);
  std::string gText, ids = "0\n";  // a leading unknown identifier is skipped
  for (int i = 0; i < nG; ++i) {
    ids += typed[i] + "\n";
    for (int j = 0; j <= i; ++j) gText += std::to_string(G.at(i, j)) + (j == i ? "\n" : " ");
  }
  write("g.grm", gText);
  write("ids.txt", ids);
  // G as read: its text has six decimals.
  Dense Gread = G;
  for (int i = 0; i < nG; ++i)
    for (int j = 0; j < nG; ++j) Gread.at(i, j) = std::stod(std::to_string(G.at(i, j)));
  const double omega = double(0.7f), tau = double(1.2f);
  ASSERT_TRUE(readLine(path("g.grm") + " !HINV " + path("ids.txt") + " !OMEGA 0.7 !TAU 1.2")) << results();
  ASSERT_EQ(job.relmat.NRELMAT, 3);
  EXPECT_EQ(job.relmat.RELMATNAME[2].rfind("Hinv_", 0), 0u);

  Dense H = A;
  invertSPD(H);
  Dense Gi = Gread, A22i = A22;
  invertSPD(Gi);
  invertSPD(A22i);
  for (int i = 0; i < nG; ++i)
    for (int j = 0; j < nG; ++j) H.at(at[typed[i]], at[typed[j]]) += tau * Gi.at(i, j) - omega * A22i.at(i, j);
  const Dense got = lastInverse();
  ASSERT_EQ(got.n, n);
  EXPECT_LT(maxDifference(got, birthOrder(), H, order), 1e-8);
  Dense Hcopy = H;
  const double logdetHinv = invertSPD(Hcopy);
  EXPECT_NEAR(job.work.R(field(job.relmat.entry(3), kLogDet)), -logdetHinv, 1e-8 * std::abs(logdetHinv));
  EXPECT_TRUE(std::filesystem::exists(BINGIVNAME(job.relmat.RELMATNAME[2]) ) ||
              std::filesystem::exists(jobcontrol::FILENAMEPART(BINGIVNAME(job.relmat.RELMATNAME[2]))));
  std::filesystem::remove(jobcontrol::FILENAMEPART(BINGIVNAME(job.relmat.RELMATNAME[2])));
}

TEST_F(HInverse, IdentifierFileFaults) {
  const std::vector<Line> lines = pedigree();
  ASSERT_TRUE(readPedigree(pedigreeText(lines))) << results();
  write("g.grm", "1\n0.2 1\n0.1 0.3 1\n");
  const struct {
    const char* ids;
    const char* message;
  } cases[] = {
      {"a1\na2\n", "Insufficient identifiers in HINV ID file"},
      {"a1\na2\na1\n", "Invalid identifiers in HINV ID file"},
      {"a1\nzz\na3\n", "Invalid identifiers in HINV ID file"},
  };
  int serial = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ids);
    job.JOBSTATUS = 0;
    const std::string ids = "ids" + std::to_string(++serial) + ".txt";  // a message of its own
    write(ids, c.ids);
    EXPECT_FALSE(readLine(path("g.grm") + " !HINV " + path(ids)));
    EXPECT_TRUE(queued(c.message)) << results();
  }
  EXPECT_TRUE(queued("HINV identifier a1 (repeated)"));
  EXPECT_TRUE(queued("HINV identifier zz (not in the pedigree)"));
  job.JOBSTATUS = 0;
  EXPECT_FALSE(readLine(path("g.grm") + " !HINV"));
  EXPECT_TRUE(queued("!HINV qualifier must have an argument which is a filename"));
}

}  // namespace
}  // namespace korvane::relmat::testing
