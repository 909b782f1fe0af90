// The Wald table of a fitted example in the XML report and in the R-language list file, read
// back by xmllint and by R.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support/files.h"
#include "support/tempfolder.h"

using korvane_test::fileText;
using korvane_test::haveTool;
using korvane_test::linesOf;
using korvane_test::shell;

namespace {

// Penicillin with sample fixed and plate random: two fixed terms, so the table has the
// conditional tests and the denominator df.
void fitPenicillin() {
  std::filesystem::copy_file(std::string(KORVANE_SOURCE_DIR) + "/examples/penicillin.csv", "penicillin.csv");
  std::ofstream("pen.ks") << "!RML\nPenicillin with fixed samples\n diameter\n plate !A\n sample !A\n"
                             "penicillin.csv !SKIP 1 !EXTRA 3\ndiameter ~ mu sample !r plate\n";
  ASSERT_TRUE(korvane_test::exitedWith(korvane_test::runKorvane(std::filesystem::current_path(), "-x pen.ks"), 0));
}

}  // namespace

TEST(WaldOutputs, XmlReportIsWellFormedAndHoldsTheTable) {
  TempFolder folder;
  ASSERT_TRUE(haveTool("xmllint")) << "xmllint (Debian libxml2-utils) is required";
  fitPenicillin();
  ASSERT_EQ(shell("xmllint --noout pen.xml"), 0) << fileText("pen.xml");
  const std::string table = "/OMReport/Cycle/WaldFtable";
  ASSERT_EQ(shell("xmllint --xpath 'count(" + table + "/Term)' pen.xml > n.txt"), 0);
  EXPECT_EQ(fileText("n.txt"), "2\n");
  // Rows follow the model line; sample has 5 numerator df; F-con is present.
  ASSERT_EQ(shell("xmllint --xpath 'concat(" + table + "/Term[1]/ModelTerm, \":\", " + table + "/Term[2]/ModelTerm, \":\", " +
                table + "/Term[2]/NumeratorDF, \":\", count(" + table + "/Term/F-con))' pen.xml > t.txt"),
            0);
  EXPECT_EQ(fileText("t.txt"), "mu:sample:5:2\n");
  // The XML F statistics are those of the printed table.
  ASSERT_EQ(shell("xmllint --xpath 'number(" + table + "/Term[2]/F-inc)' pen.xml > f.txt"), 0);
  const std::string ksr = fileText("pen.ksr");
  const auto at = ksr.find(" sample                           5");
  ASSERT_NE(at, std::string::npos) << ksr;
  const double printed = std::stod(ksr.substr(at + 45, 10));
  EXPECT_NEAR(std::stod(fileText("f.txt")), printed, 0.006);
}

TEST(WaldOutputs, RFileHoldsTheTableWhenSourced) {
  TempFolder folder;
  ASSERT_TRUE(haveTool("Rscript")) << "Rscript (Debian r-base-core) is required";
  fitPenicillin();
  std::ofstream("check.R")
      << "source('pen_k.R')\n"
         "w <- pen$Wald.F.table\n"
         "stopifnot(length(w) == 3, startsWith(w[1], 'Source of Variation'))\n"
         "stopifnot(startsWith(w[2], ' mu '), startsWith(w[3], ' sample '))\n"
         "f <- scan(text = substring(w[3], 31), what = '', quiet = TRUE)\n"
         "stopifnot(f[1] == '5', as.numeric(f[2]) > 0, f[5] == '<.001')\n"
         "stopifnot(pen$Traits == 'diameter ')\n";
  EXPECT_EQ(shell("Rscript check.R > r.out 2>&1"), 0) << fileText("r.out") << fileText("pen_k.R");
}
