// TABULATE run by the program on a small data set: every cell's count, mean, standard deviation,
// minimum and maximum against sums formed here, covariate classes, the !LIST cell-set files
// with folder-safe names, and statements that cannot be carried out while the fit runs on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "jobcontrol/output.h"
#include "report/tabulate.h"
#include "support/tempfolder.h"

namespace {

namespace fs = std::filesystem;
using korvane::report::COVARIATECLASS;
using korvane::jobcontrol::FILENAMEPART;

TEST(Tabulate, CovariateClassesAroundTheMean) {
  const std::pair<float, std::int32_t> cases[] = {{9.1f, 3}, {8.9f, 2}, {7.0f, 1}, {12.9f, 4}, {13.0f, 5},
                                                  {10.0f, 3}, {-50.0f, 1}, {50.0f, 5}};
  for (auto [x, cls] : cases) EXPECT_EQ(COVARIATECLASS(x, 10.0f, 2.0f), cls) << x;
}

TEST(Tabulate, FileNamesFromLabelsStayInTheFolder) {
  EXPECT_EQ(FILENAMEPART("North"), "North");
  EXPECT_EQ(FILENAMEPART("N/E"), "N_E");
  EXPECT_EQ(FILENAMEPART("..\\..\\etc"), "______etc");
  EXPECT_EQ(FILENAMEPART("a..b"), "a__b");
}

std::vector<std::string> readLines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int runProgram(const std::string& ks) {
  const std::string command =
      "timeout 60 " + std::string(KORVANE_BINARY) + " " + ks + " < /dev/null > screen.txt 2>&1";
  return std::system(command.c_str());
}

struct Cell {
  int n = 0;
  double sum = 0, ss = 0, lo = 1e300, hi = -1e300;
  void add(double x) {
    ++n;
    sum += x;
    ss += x * x;
    lo = std::min(lo, x);
    hi = std::max(hi, x);
  }
};

const char* const kSites[] = {"North", "N/E", "South"};
const char* const kVarieties[] = {"Apex", "Bolt", "Crest", "Dune"};

// Records: site (missing in two), variety, yield (missing in one) and a covariate.
struct Records {
  std::vector<int> site, variety;  // level 1.. in order of first appearance; 0 missing
  std::vector<double> yield, x;    // NaN: missing
};

Records makeRecords() {
  Records r;
  std::mt19937 rng(4242);
  std::uniform_int_distribution<int> s(0, 2), v(0, 3);
  std::uniform_int_distribution<int> hundredths(300, 800), tenths(50, 150);
  for (int k = 0; k < 30; ++k) {
    // The first records make the label order of first appearance North, N/E, South and
    // Apex .. Dune; the variety Dune never meets the site South.
    int site = k < 3 ? k : s(rng), variety = k < 4 ? k : v(rng);
    if (site == 2 && variety == 3) variety = 0;
    r.site.push_back(k == 7 || k == 19 ? 0 : site + 1);
    r.variety.push_back(variety + 1);
    r.yield.push_back(k == 11 ? NAN : hundredths(rng) / 100.0);
    r.x.push_back(tenths(rng) / 10.0);
  }
  return r;
}

void writeData(const Records& r) {
  std::ofstream csv("tab.csv");
  csv << "site,variety,yield,x,z\n";
  for (std::size_t k = 0; k < r.site.size(); ++k) {
    csv << (r.site[k] == 0 ? "NA" : kSites[r.site[k] - 1]) << ',' << kVarieties[r.variety[k] - 1] << ',';
    if (std::isnan(r.yield[k])) csv << "NA";
    else csv << r.yield[k];
    csv << ',' << r.x[k] << ",NA\n";  // z: never observed
  }
}

void writeCommands(const std::string& file, const std::string& statements) {
  std::ofstream ks(file);
  ks << "TABULATE of a small trial\n site !A 3\n variety !A 4\n yield\n x\n z\n"
     << "tab.csv !SKIP 1\n"
     << statements << "yield ~ mu variety\n";
}

// The cell lines of the table of `response` in the .ktb lines: label text -> the five values.
std::map<std::string, std::vector<double>> tableOf(const std::vector<std::string>& ktb, const std::string& response) {
  std::map<std::string, std::vector<double>> cells;
  std::size_t k = 0;
  while (k < ktb.size() && ktb[k] != std::string(10, ' ') + response + std::string(40 - response.size(), ' ')) ++k;
  EXPECT_LT(k + 1, ktb.size()) << "no table of " << response;
  for (k += 2; k < ktb.size() && ktb[k].rfind(std::string(10, ' '), 0) != 0; ++k) {
    const std::string& line = ktb[k];
    std::vector<double> v{std::stod(line.substr(0, 8))};
    for (int f = 0; f < 4; ++f) v.push_back(std::stod(line.substr(8 + 12 * f, 12)));
    EXPECT_EQ(line.substr(56, 2), "  ") << line;
    cells[line.substr(58)] = v;
  }
  return cells;
}

void expectCell(const std::vector<double>& got, const Cell& c, const std::string& what) {
  ASSERT_EQ(got.size(), 5u) << what;
  const double mean = c.sum / c.n;
  const double sd = c.n == 1 ? 0.0 : std::sqrt((c.ss - c.sum * mean) / (c.n - 1));
  const double tol = 0.5e-4 + 1e-6;  // four decimals
  EXPECT_EQ(got[0], c.n) << what;
  EXPECT_NEAR(got[1], mean, tol) << what;
  EXPECT_NEAR(got[2], sd, tol) << what;
  EXPECT_NEAR(got[3], c.lo, tol) << what;
  EXPECT_NEAR(got[4], c.hi, tol) << what;
}

std::string siteLabel(int s) { return s == 0 ? "NA" : kSites[s - 1]; }

TEST(Tabulate, CellsOfTwoClassifiersAndTheirSetFiles) {
  TempFolder folder;
  const Records r = makeRecords();
  writeData(r);
  writeCommands("tab.ks", "TABULATE yield x ~ site variety !LIST\nTABULATE yield ~ x\n");
  ASSERT_EQ(runProgram("tab.ks"), 0) << slurp("screen.txt");
  const std::vector<std::string> ktb = readLines("tab.ktb");
  ASSERT_FALSE(ktb.empty()) << slurp("screen.txt");
  EXPECT_EQ(ktb[1], "   Count        Mean    StndDevn     Minimum     Maximum   site\tvariety");

  // Cells in code order: site slot major (NA first), then the variety.
  std::map<std::pair<int, int>, Cell> yieldCells, xCells;
  for (std::size_t k = 0; k < r.site.size(); ++k) {
    const auto key = std::make_pair(r.site[k], r.variety[k]);
    if (!std::isnan(r.yield[k])) yieldCells[key].add(static_cast<float>(r.yield[k]));
    xCells[key].add(static_cast<float>(r.x[k]));
  }
  for (const auto& [response, expected] : {std::pair{std::string("yield"), &yieldCells}, std::pair{std::string("x"), &xCells}}) {
    const auto got = tableOf(ktb, response);
    EXPECT_EQ(got.size(), expected->size()) << response;
    for (const auto& [key, cell] : *expected) {
      const std::string labels = siteLabel(key.first) + "\t" + kVarieties[key.second - 1];
      ASSERT_TRUE(got.count(labels)) << response << " " << labels;
      expectCell(got.at(labels), cell, response + " " + labels);
    }
  }
  // The table lines of yield come in code order.
  std::vector<std::string> order;
  for (std::size_t k = 2; k < ktb.size() && ktb[k].rfind(std::string(10, ' '), 0) != 0; ++k) order.push_back(ktb[k].substr(58));
  std::vector<std::string> expectedOrder;
  for (const auto& [key, cell] : yieldCells) expectedOrder.push_back(siteLabel(key.first) + "\t" + kVarieties[key.second - 1]);
  EXPECT_EQ(order, expectedOrder) << slurp("tab.csv") << slurp("tab.ktb");

  // One set file per site (NA first), each listing the varieties met at that site; the label
  // with a path separator stays in the folder.
  int set = 0;
  for (int s = 0; s <= 3; ++s) {
    std::string expected;
    for (const auto& [key, cell] : yieldCells)
      if (key.first == s) expected += std::string(kVarieties[key.second - 1]) + "\n";
    const std::string name = "Set_" + std::to_string(++set) + "_" + FILENAMEPART(siteLabel(s)) + ".txt";
    EXPECT_EQ(slurp(name), expected) << name;
  }
  EXPECT_FALSE(fs::exists("Set_5_NA.txt"));  // the second response writes no set files

  // The covariate table of the second statement, appended: five classes from the data's mean
  // and standard deviation.
  double mean = 0, ss = 0;
  for (double x : r.x) mean += static_cast<float>(x) / r.x.size();
  for (double x : r.x) ss += std::pow(static_cast<float>(x) - mean, 2);
  const double sd = std::sqrt(ss / (r.x.size() - 1));
  std::map<int, Cell> classes;
  for (std::size_t k = 0; k < r.x.size(); ++k)
    if (!std::isnan(r.yield[k]))
      classes[COVARIATECLASS(static_cast<float>(r.x[k]), static_cast<float>(mean), static_cast<float>(sd))].add(
          static_cast<float>(r.yield[k]));
  std::size_t second = 0;
  for (std::size_t k = 2; k < ktb.size(); ++k)
    if (ktb[k].rfind(std::string(10, ' ') + "yield", 0) == 0) second = k;
  ASSERT_GT(second, 0u);
  EXPECT_EQ(ktb[second + 1], "   Count        Mean    StndDevn     Minimum     Maximum   x");
  const std::vector<std::string> tail(ktb.begin() + static_cast<std::ptrdiff_t>(second), ktb.end());
  const auto got = tableOf(tail, "yield");
  ASSERT_EQ(got.size(), classes.size());
  for (const auto& [cls, cell] : classes) {
    const std::string label = "  " + std::to_string(cls);
    ASSERT_TRUE(got.count(label)) << "class " << cls;
    expectCell(got.at(label), cell, "class " + std::to_string(cls));
  }
}

// A pedigree-coded classifier is labelled with the animals' identifiers, cut to their first two
// 8-character words.
TEST(Tabulate, PedigreeLevelsTakeTheIdentifiers) {
  TempFolder folder;
  std::ofstream("ped.csv") << "animal,sire,dam\nFounder_with_a_long_name,0,0\nF2,0,0\n"
                              "Kid_one,Founder_with_a_long_name,F2\nKid_two,Founder_with_a_long_name,F2\n";
  std::ofstream("ped_data.csv") << "animal,y\nKid_one,1.5\nKid_two,2.0\nKid_one,2.5\n"
                                   "Founder_with_a_long_name,3.0\nNA,4.0\n";
  std::ofstream("ped.ks") << "TABULATE with pedigree labels\n animal !P\n y\nped.csv !SKIP 1\n"
                             "ped_data.csv !SKIP 1\nTABULATE y ~ animal\ny ~ mu\n";
  ASSERT_EQ(runProgram("ped.ks"), 0) << slurp("screen.txt");
  const auto got = tableOf(readLines("ped.ktb"), "y");
  Cell founder, kidOne, kidTwo, missing;
  founder.add(3.0);
  kidOne.add(1.5);
  kidOne.add(2.5);
  kidTwo.add(2.0);
  missing.add(4.0);
  const std::pair<std::string, const Cell*> expected[] = {
      {"Founder_with_a_l", &founder}, {"Kid_one", &kidOne}, {"Kid_two", &kidTwo}, {"NA", &missing}};
  EXPECT_EQ(got.size(), std::size(expected)) << slurp("ped.ktb");
  for (const auto& [label, cell] : expected) {
    ASSERT_TRUE(got.count(label)) << label << "\n" << slurp("ped.ktb");
    expectCell(got.at(label), *cell, label);
  }
}

// Statements that cannot be carried out are reported; a response never observed has a table
// without cells; the fit runs on.
TEST(Tabulate, BadStatementsLeaveTheFitRunning) {
  TempFolder folder;
  writeData(makeRecords());
  writeCommands("bad.ks",
                "TABULATE yield ~ nosuch\n"
                "TABULATE yield yield yield yield yield yield yield yield yield yield ~ site\n"
                "TABULATE yield ~ x !FOO\n"
                "TABULATE z ~ site\n");
  ASSERT_EQ(runProgram("bad.ks"), 0) << slurp("screen.txt");
  const std::string ksr = slurp("bad.ksr");
  EXPECT_NE(ksr.find("TABULATE variable is unknown: nosuch"), std::string::npos) << ksr;
  EXPECT_NE(ksr.find("Note: Failed to parse: TABULATE yield ~ nosuch"), std::string::npos);
  EXPECT_NE(ksr.find("Note: Failed to parse: TABULATE yield yield"), std::string::npos);
  EXPECT_NE(ksr.find("Note: !FOO ignored."), std::string::npos);
  EXPECT_NE(ksr.find("LogL Converged"), std::string::npos) << ksr;
  const std::vector<std::string> ktb = readLines("bad.ktb");
  EXPECT_EQ(tableOf(ktb, "yield").size(), 5u);  // the five classes of x
  std::size_t z = 0;
  while (z < ktb.size() && ktb[z].rfind(std::string(10, ' ') + "z ", 0) != 0) ++z;
  ASSERT_EQ(z + 2, ktb.size()) << "z has its two heading lines and no cell";
}

}  // namespace
