// A traced run (-ld: tracing, listings to the .ksl) of a small crossed random model writes every
// listing of the data reader, the equation store, the ordering and the solver, and the values
// the model fixes by hand appear in them.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/tempfolder.h"

namespace {

// 120 levels of B, each with 4 of the 12 labels of A (A's table outgrows its first block of
// labels while the data are read); a group field of two zeros that a DO block raises by 10
// and 11; a deterministic response. The command files order the equations by the keyed
// grouping with its minimum-degree refinement (!EQN 4) and by METIS (!EQN 8); a third fits an
// xfa term over the same data with the keyed grouping alone (!EQN 1).
void writeCrossedData() {
  std::ofstream data("crossed.txt");
  for (int b = 1; b <= 120; ++b)
    for (int k = 0; k < 4; ++k) {
      const int a = (b + 3 * k) % 12 + 1;
      data << 'L' << (a < 10 ? "0" : "") << a << ' ' << b << " 0 0 "
           << 10.0 + 0.3 * a + 0.01 * ((7 * b + 5 * k) % 13) << '\n';
    }
  for (const char* method : {"4", "8"})
    std::ofstream(std::string("eqn") + method + ".ks")
        << "Traced crossed model\n A !A\n B !I 120\n w !G 2 !DO 1 !+ 10 !END\n y\ncrossed.txt !EQN " << method
        << " !MAXIT 2\ny ~ mu !r A B\n";
  std::ofstream("xfa.ks") << "Traced factor-analytic model\n A !A\n B !I 120\n w 2\n y\ncrossed.txt !EQN 1"
                          << " !MAXIT 1\ny ~ mu !r xfa1(A).B\n";
}

// The whole words of the first line that begins with `heading`, after the heading.
std::vector<std::string> wordsAfter(const std::string& listing, const std::string& heading) {
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(heading)) {
      std::istringstream rest(line.substr(heading.size()));
      std::vector<std::string> words;
      for (std::string w; rest >> w;) words.push_back(w);
      return words;
    }
  return {};
}

TEST(TraceListing, TracedFitWritesEveryListingWithTheModelsNumbers) {
  TempFolder folder;
  writeCrossedData();
  const korvane_test::ShellRun run = korvane_test::runKorvane(folder.path(), "-ld eqn4.ks");
  ASSERT_TRUE(korvane_test::endedInOrder(run)) << run;
  const std::string listing = korvane_test::fileText("eqn4.ksl");

  // Headings at the start of a line, and the labels PRINTEQUATIONS writes at a line's end.
  const char* headings[] = {
      "\nCLASSMAPS",      // level-table headers as laid out
      "\nE24 item",       // the first items read
      "\nE24_972",        // level-table headers when A's table grows
      "\n Alpha expansion of A",
      "\n DO transform 3:4 with Const increment 1",  // the DO block over w's two columns
      "\n DO ENDDO",
      "  SSP\n",          // the equations after the data
      "  SSP+G\n",        // and after the G-inverse
      "\nE63_MT_LogL",    // each term's log-determinant
      "\nE64DHNQ",        // the ordering's keys
      "\nE64grps",
      "\nE64D0G1",
      "\nE64map",
      "\nE64_SORTIX",
      "\n E64_300",       // groups of the refinement
      "\nE64_910 Counts",  // its elimination counters
      "\n FILLIN",        // the factorisation
      "\n SOLN",
  };
  for (const char* heading : headings) EXPECT_NE(listing.find(heading), std::string::npos) << heading;
  EXPECT_NE(run.output.find("Using !EQNORDER 4"), std::string::npos) << run;

  // The fit's traces: the store's lengths, the AI matrix of the two parameters (order 3) as
  // formed, absorbed and scaled, the scores before the update, and the data reader's table of
  // relationship matrices (none here).
  const char* fitLines[] = {"\n Sparse SSP has length (LL) ", "\n Sparse Cmat has length (LL) ", " AImatrix\n",
                            " AImatrix_A\n", " Average Information\n", "\nScore_M", "\nGammas "};
  for (const char* line : fitLines) EXPECT_NE(listing.find(line), std::string::npos) << line;
  // Score_M holds the three scores; the scaled AI matrix is a positive triangle of three rows.
  EXPECT_EQ(wordsAfter(listing, "Score_M").size(), 3u);
  const std::size_t ai = listing.find(" Average Information\n");
  ASSERT_NE(ai, std::string::npos);
  const std::size_t start = listing.rfind('\n', ai) + 1;
  std::istringstream rows(listing.substr(start));
  double a11 = 0, a21 = 0, a22 = 0;
  std::string label, info;
  rows >> a11 >> label >> info >> a21 >> a22;
  EXPECT_GT(a11, 0.0);
  EXPECT_GT(a22, 0.0);

  // The response and mu are dense; A's 12 and B's 120 equations follow: every sparse row meets
  // more than three equations (an A row meets 40 levels of B, a B row 4 of A), so all 132 are
  // standard rows.
  EXPECT_EQ(wordsAfter(listing, "E64DHNQ"), (std::vector<std::string>{"2", "134", "134", "4"}));
  const std::vector<std::string> categories = wordsAfter(listing, "E64grps");
  ASSERT_EQ(categories.size(), 10u);
  EXPECT_EQ(categories.back(), "132");
  // At the first iteration both variance ratios start at 0.1: log|G| of A is 12 ln 0.1 and
  // of B 120 ln 0.1 (terms 2 and 3; case 1, a single parameter).
  const std::vector<std::string> termA = wordsAfter(listing, "E63_MT_LogL");
  ASSERT_EQ(termA.size(), 4u);
  EXPECT_EQ(termA[0], "2");
  EXPECT_EQ(termA[1], "1");
  EXPECT_NEAR(std::stod(termA[3]), 12 * std::log(0.1), 1e-4);
  const std::size_t termB = listing.find("E63_MT_LogL     3");
  ASSERT_NE(termB, std::string::npos);
  std::istringstream lineB(listing.substr(termB + 17));
  double caseB = 0, sumB = 0, pieceB = 0;
  lineB >> caseB >> sumB >> pieceB;
  EXPECT_NEAR(pieceB, 120 * std::log(0.1), 1e-3);
  EXPECT_NEAR(sumB, 132 * std::log(0.1), 1e-3);
  // A's table is owned by variable 1, B's by variable 2 (word 2 of each header).
  EXPECT_EQ(wordsAfter(listing, "CLASSMAPS   1").at(1), "1");
  EXPECT_EQ(wordsAfter(listing, "CLASSMAPS   2").at(1), "2");
  // In the first record the DO block's second iteration adds 10 + 1 to w's second column (4).
  const std::vector<std::string> second = wordsAfter(listing, " DO ENDDO    2    1");
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[1], "4");
  EXPECT_NEAR(std::stod(second[3]), 11.0, 1e-9);

  // METIS: the 132 sparse equations are the graph's vertices; the response and mu are full.
  const korvane_test::ShellRun metis = korvane_test::runKorvane(folder.path(), "-ld eqn8.ks");
  ASSERT_TRUE(korvane_test::endedInOrder(metis)) << metis;
  const std::string metisListing = korvane_test::fileText("eqn8.ksl");
  EXPECT_NE(metisListing.find("\n Metis call done"), std::string::npos);
  const std::vector<std::string> graph = wordsAfter(metisListing, " E64_METIS_NodeND");
  ASSERT_EQ(graph.size(), 4u);
  EXPECT_EQ(graph[2], "132");

  // The xfa term's entry of the ordering, under the phase-one keys alone: its equations follow
  // equation 2 (the response and mu), A's 12 levels and 1 factor by 120 levels of B.
  const korvane_test::ShellRun xfa = korvane_test::runKorvane(folder.path(), "-ld xfa.ks");
  ASSERT_TRUE(korvane_test::endedInOrder(xfa)) << xfa;
  const std::string xfaListing = korvane_test::fileText("xfa.ksl");
  EXPECT_EQ(wordsAfter(xfaListing, "E64_XFA"), (std::vector<std::string>{"2", "13", "1", "120"}));
  // The partial trace of the factor-analytic component over A's 12 levels and 1 factor: its
  // first element heads the listing, rows of 1, 2, ... elements follow.
  const std::size_t czz = xfaListing.find(" Czz_279\n");
  ASSERT_NE(czz, std::string::npos);
  std::istringstream czzRows(xfaListing.substr(czz + 9));
  std::string secondRow;
  std::getline(czzRows, secondRow);
  std::istringstream values(secondRow);
  EXPECT_EQ(std::distance(std::istream_iterator<double>(values), std::istream_iterator<double>()), 2);
}

}  // namespace
