// Trace lines of the fit that only a traced run (-ld) writes to its listing, and the notes of the
// dense block's small block pivots, which go to fort.19 of the working folder whenever the
// block is eliminated in blocks (more than one thread and at least 1500 dense equations).
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/tempfolder.h"

namespace {

// A 6 x 5 field with one plot per cell, 6 sites by 5 genotypes in two replicates, and two
// traits on 30 units (their residual is units.us(Trait), of order 2). Correlations start at 0.1 and variance ratios at 0.1.
void writeData() {
  std::ofstream field("field.txt");
  for (int r = 1; r <= 6; ++r)
    for (int c = 1; c <= 5; ++c) field << r << ' ' << c << ' ' << 10.0 + std::sin(1.3 * r + 0.7 * c) << '\n';
  std::ofstream met("met.txt");
  for (int site = 1; site <= 6; ++site)
    for (int g = 1; g <= 5; ++g)
      for (int r = 0; r < 2; ++r)
        met << site << ' ' << g << ' ' << 10 + 0.5 * site + std::sin(1.1 * g) * (1 + 0.3 * site) + 0.4 * std::cos(g * site + 2.3 * r)
            << '\n';
  std::ofstream biv("biv.txt");
  for (int u = 1; u <= 30; ++u)
    biv << u % 3 + 1 << ' ' << 5.0 + 0.3 * (u % 3) + 0.2 * std::sin(u) << ' ' << 3.0 + 0.1 * std::cos(1.7 * u) << '\n';
}

std::string fieldJob(const std::string& term) {
  return "Field\n row 6\n col 5\n y\nfield.txt !MAXIT 1\ny ~ mu !r " + term + "\n";
}

const std::string kBivariateJob = "Bivariate\n g 3\n y1\n y2\nbiv.txt !MAXIT 1\ny1 y2 ~ Trait Trait.g\n";

// The words of the line that holds `tag`, after the tag; empty when there is none.
std::vector<std::string> wordsAfter(const std::string& text, const std::string& tag) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (const std::size_t at = line.find(tag); at != std::string::npos) {
      std::istringstream rest(line.substr(at + tag.size()));
      std::vector<std::string> words;
      for (std::string w; rest >> w;) words.push_back(w);
      return words;
    }
  return {};
}

struct TraceCase {
  const char* name;
  std::string job;
  const char* tag;
  // Words after the tag that are known independently (parameter numbers, level counts, at
  // ρ = 0.1 the derivative of log|A| of an ar1 matrix of n levels, -2ρ(n-1)/(1-ρ²), at σ² = 0.1
  // that of log|σ² I_n|, n/σ², and the scale 1/σ⁴ of the derivative of its inverse); an empty
  // word is not checked.
  std::vector<std::string> words;
};

TEST(TraceLines, ScoreTracesAppearOnlyWhenTracing) {
  const TraceCase cases[] = {
      // σ² is parameter 2 (ar1v(row) holds ρ1 and σ²), -n1 n2 = -30.
      {"ar1 x ar1 variance", fieldJob("ar1v(row).ar1(col)"), "SCORE(LV)+(TRCiRi/V - N1*N2)/TWO/V", {"2", "0.1000", "-30.0000"}},
      // ρ1 (6 rows): τ = -2(0.1)(5)/0.99; ρ2 (5 columns): -2(0.1)(4)/0.99.
      {"ar1 x ar1 rows", fieldJob("ar1v(row).ar1(col)"), "(-TRdciri /V - N2*TRDRRI(LK))/TWO", {"1", "", "5.0000", "-1.0101"}},
      {"ar1 x ar1 columns", fieldJob("ar1v(row).ar1(col)"), "(-TRCidRi /V - N1*TRDRRI(LK))/TWO", {"3", "", "6.0000", "-0.8081"}},
      // idv over 5 columns, the other component of 6 rows: τ = 5/0.1; the line before it holds
      // tr(S) and λ = 1/0.1².
      {"scaled identity", fieldJob("ar1(row).idv(col)"), " E71_708 IDV", {"2", "0.100", "", "6", "50.000"}},
      {"scaled identity scale", fieldJob("ar1(row).idv(col)"), "     100.000\n E71_708 IDV", {}},
      // ar1 scored from the ar1 form of its partial trace: at ρ = 0.1 the derivative of its
      // inverse has corner, off-diagonal and middle values -2ρ/e², (1+ρ²)/e², -4ρ/e² (e = 1-ρ²),
      // with the scale 1/σ² = 10 of ar1v; the variance's are those of the inverse, 1/e, -ρ/e,
      // (1+ρ²)/e, with the scale 1/σ⁴; m = 5 columns, τ of σ² = 6/0.1.
      {"ar1 correlation", fieldJob("ar1v(row).id(col)"), " E71_708 Ar1    1", {"0.100", "", "5", "-1.010"}},
      {"ar1 correlation values", fieldJob("ar1v(row).id(col)"), "      -0.204       1.031      -0.408      10.000\n E71_708 Ar1", {}},
      {"ar1 variance", fieldJob("ar1v(row).id(col)"), " E71_708 Ar1    2", {"0.100", "", "5", "60.000"}},
      {"ar1 variance values", fieldJob("ar1v(row).id(col)"), "\n       1.010      -0.101       1.020\n     100.000\n", {}},
      // Partial traces as formed: after a parameter-free component, packed or (ar1) in the ar1
      // form; before one; between two components with parameters (on the listing file).
      {"after parameter-free", fieldJob("id(row).idv(col)"), " Czz_220", {}},
      {"after parameter-free ar1", fieldJob("id(row).ar1v(col)"), "CzzAr1", {"", "", ""}},
      {"before parameter-free", fieldJob("idv(row).id(col)"), " Czz_377", {}},
      {"both with parameters", fieldJob("idv(row).corv(col)"), "   E71_888 ", {}},
      // A correlation component is scored through its derivative rows: its partial trace of
      // 5 rows and M^-1 S M^-1 are listed (the label after the first element).
      {"derivative rows", fieldJob("idv(row).corv(col)"), " Czz_360", {}},
      {"derivative rows product", fieldJob("idv(row).corv(col)"), " GCG", {}},
      // The rows of F^-1 of a term F x identity as the G-inverse is added: idv(row) at its
      // starting value 0.1 (held in single precision) gives 1/0.1f on the diagonal.
      {"F x identity", fieldJob("idv(row).id(col)"), "E63c+_337", {"1", "1", "9.99999985098839"}},
      // rr2(site).geno: its block of (6 sites + 2 factors) x 5 genotypes = 40 effects after the
      // product, four values of each of its first four columns.
      {"reduced-rank block", "MET\n site 6\n geno 5\n y\nmet.txt !MAXIT 2\ny ~ site !r rr2(site).geno\n", "E91RRsoln",
       {"", "", "", ""}},
      // The accumulated traces of a residual us of order 2: its three packed elements.
      {"us residual", kBivariateJob, "E72RS_85", {"", "", ""}},
  };
  for (const TraceCase& c : cases) {
    TempFolder folder;
    writeData();
    std::ofstream("case.ks") << c.job;
    const korvane_test::ShellRun traced = korvane_test::runKorvane(folder.path(), "-ld case.ks");
    ASSERT_TRUE(korvane_test::endedInOrder(traced)) << c.name << traced;
    const std::string listing = korvane_test::fileText("case.ksl");
    ASSERT_NE(listing.find(c.tag), std::string::npos) << c.name;
    const std::vector<std::string> words = wordsAfter(listing, c.tag);
    if (!c.words.empty()) {
      ASSERT_EQ(words.size(), c.words.size()) << c.name;
    }
    for (std::size_t i = 0; i < c.words.size(); ++i) {
      if (c.words[i].empty()) continue;
      EXPECT_EQ(words[i], c.words[i]) << c.name << " word " << i;
    }
    const korvane_test::ShellRun plain = korvane_test::runKorvane(folder.path(), "-l case.ks");
    ASSERT_TRUE(korvane_test::endedInOrder(plain)) << c.name << plain;
    EXPECT_EQ(korvane_test::fileText("case.ksl").find(c.tag), std::string::npos) << c.name;
  }
}

// ante(row) over 6 rows (order 1: the parameters beyond the order are held at 0) by id(col)
// over 5 columns: each listed parameter's new score is its two trace sums less ½ m τ with
// m = 5, and a parameter held at 0 is not listed.
TEST(TraceLines, AnteDependenceScoresListTheirParts) {
  TempFolder folder;
  writeData();
  std::ofstream("case.ks") << fieldJob("ante(row).id(col)");
  for (const char* options : {"-ld", "-l"}) {
    const korvane_test::ShellRun run = korvane_test::runKorvane(folder.path(), std::string(options) + " case.ks");
    ASSERT_TRUE(korvane_test::endedInOrder(run)) << run;
    std::vector<int> listed;
    for (const std::string& line : korvane_test::linesOf("case.ksl")) {
      const std::string tag = " E71_930_ANTE_SC_";
      if (!line.starts_with(tag)) continue;
      std::size_t end = 0;
      listed.push_back(std::stoi(line.substr(tag.size()), &end));
      const std::string fields = line.substr(tag.size() + end);
      ASSERT_GE(fields.size(), 48u) << line;
      double v[4];
      for (int f = 0; f < 4; ++f) v[f] = std::stod(fields.substr(12 * f, 12));
      EXPECT_NEAR(v[0], v[2] + v[3] - 0.5 * 5 * v[1], 1e-4 * (1.0 + std::abs(v[0]))) << line;
    }
    if (options[2] == 'd') {
      EXPECT_EQ(listed, (std::vector<int>{1, 2, 3, 5, 6}));
    } else {
      EXPECT_TRUE(listed.empty());
    }
  }
}

// ar1h(row) over 6 rows by id(col) over 5 columns, at ρ = 0.1 and every variance 0.1: the
// correlation's line holds its score, Dg, Off, m = 5 and τ = -2ρ(n-1)/(1-ρ²); the first and the
// last variance's lines their score and trace term, the last's also τ = 1/0.1 and m; each
// score is its trace term less ½ m τ.
TEST(TraceLines, HeterogeneousAr1ScoresListTheirParts) {
  TempFolder folder;
  writeData();
  std::ofstream("case.ks") << fieldJob("ar1h(row).id(col)");
  const korvane_test::ShellRun run = korvane_test::runKorvane(folder.path(), "-ld case.ks");
  ASSERT_TRUE(korvane_test::endedInOrder(run)) << run;
  std::vector<std::vector<double>> lines;
  for (const std::string& line : korvane_test::linesOf("case.ksl")) {
    const std::string tag = "E71_1371_ar1Score DG OD N2 tr";
    if (!line.starts_with(tag)) continue;
    std::istringstream words(line.substr(tag.size()));
    lines.emplace_back(std::istream_iterator<double>(words), std::istream_iterator<double>());
  }
  ASSERT_EQ(lines.size(), 3u);
  ASSERT_EQ(lines[0].size(), 5u);
  EXPECT_EQ(lines[0][3], 5.0);
  EXPECT_NEAR(lines[0][4], -2 * 0.1 * 5 / 0.99, 1e-4);
  EXPECT_NEAR(lines[0][0], lines[0][2] + 0.5 * (lines[0][1] - 5 * lines[0][4]), 2e-4);
  ASSERT_EQ(lines[1].size(), 2u);
  EXPECT_NEAR(lines[1][0], 0.5 * (lines[1][1] - 5 * 10.0), 2e-4);
  ASSERT_EQ(lines[2].size(), 4u);
  EXPECT_NEAR(lines[2][2], 10.0, 1e-4);
  EXPECT_EQ(lines[2][3], 5.0);
  EXPECT_NEAR(lines[2][0], 0.5 * (lines[2][1] - 5 * lines[2][2]), 2e-4);
  const korvane_test::ShellRun plain = korvane_test::runKorvane(folder.path(), "-l case.ks");
  ASSERT_TRUE(korvane_test::endedInOrder(plain)) << plain;
  EXPECT_EQ(korvane_test::fileText("case.ksl").find("E71_1371"), std::string::npos);
}

// xfa2(site).geno over 6 sites and 20 genotypes: the fifth iteration rotates the loadings,
// listed before and after (12 values, column-major, G12.5). A rotation keeps ΛΛ'.
TEST(TraceLines, RotatedLoadingsKeepTheirCrossProduct) {
  TempFolder folder;
  {
    std::ofstream data("met.txt");
    for (int site = 1; site <= 6; ++site)
      for (int g = 1; g <= 20; ++g)
        for (int r = 0; r < 2; ++r)
          data << site << ' ' << g << ' '
               << 10 + 0.5 * site + std::sin(1.1 * g) * (1 + 0.3 * site) + 0.4 * std::cos(g * site + 2.3 * r) << '\n';
  }
  std::ofstream("met.ks") << "MET\n site 6\n geno 20\n y\nmet.txt !MAXIT 6\ny ~ site !r xfa2(site).geno\n";
  const korvane_test::ShellRun run = korvane_test::runKorvane(folder.path(), "-ld met.ks");
  ASSERT_TRUE(korvane_test::endedInOrder(run)) << run;
  std::vector<std::vector<double>> loadings;
  for (const std::string& line : korvane_test::linesOf("met.ksl")) {
    const std::string tag = "E61_rotate";
    if (!line.starts_with(tag)) continue;
    ASSERT_GE(line.size(), tag.size() + 12 * 12) << line;
    loadings.emplace_back();
    for (int v = 0; v < 12; ++v) loadings.back().push_back(std::stod(line.substr(tag.size() + 12 * v, 12)));
  }
  ASSERT_EQ(loadings.size(), 2u);
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j <= i; ++j) {
      double before = 0, after = 0;
      for (int f = 0; f < 2; ++f) {
        before += loadings[0][6 * f + i] * loadings[0][6 * f + j];
        after += loadings[1][6 * f + i] * loadings[1][6 * f + j];
      }
      EXPECT_NEAR(after, before, 1e-3 * (1 + std::abs(before))) << i << ' ' << j;
    }
}

// 1600 levels of a fixed factor in the dense block, two records each; levels 1000..1009 have
// records of weight 0.001, so their pivots are 2 x 0.001 (nothing below them is absorbed yet)
// and their tolerances 1e-6 of that. Eliminated in blocks of 80 from position 1602 down, the
// positions 1001..1010 of these levels lie inside a block, none at its start.
void writeWeightedLevels() {
  std::ofstream data("piv.txt");
  for (int level = 1; level <= 1600; ++level)
    for (int k = 0; k < 2; ++k)
      data << level << ' ' << (level >= 1000 && level < 1010 ? 0.001 : 1.0) << ' '
           << 10.0 + std::sin(0.37 * level + k) << '\n';
}

TEST(TraceLines, SmallBlockPivotsAreNotedWhenTheBlockIsEliminatedInBlocks) {
  TempFolder folder;
  writeWeightedLevels();
  for (const char* threads : {"2", "1"}) {
    std::filesystem::remove("fort.19");
    std::ofstream("piv.ks") << "Dense pivots\n F 1600\n w\n y\npiv.txt !MP " << threads
                            << " !MAXIT 1 !DENSE 2000\ny !WT=w ~ mu F\n";
    const korvane_test::ShellRun run = korvane_test::runKorvane(folder.path(), "piv.ks");
    ASSERT_TRUE(korvane_test::endedInOrder(run)) << run;
    if (threads[0] == '1') {
      EXPECT_FALSE(std::filesystem::exists("fort.19")) << "one thread eliminates pivot by pivot";
      continue;
    }
    std::istringstream notes(korvane_test::fileText("fort.19"));
    std::vector<int> positions;
    std::string tag;
    for (int position = 0; notes >> tag >> position;) {
      double pivot = 0, tolerance = 0;
      notes >> pivot >> tolerance;
      EXPECT_EQ(tag, "AISMI_1367");
      EXPECT_NEAR(pivot, 0.002, 1e-8) << position;
      EXPECT_NEAR(tolerance, 2e-9, 1e-15) << position;
      positions.push_back(position);
    }
    EXPECT_EQ(positions, (std::vector<int>{1010, 1009, 1008, 1007, 1006, 1005, 1004, 1003, 1002, 1001}));
  }
}

}  // namespace
