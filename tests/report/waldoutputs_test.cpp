// The report of a fitted example in the XML report and in the R-language list file, read back
// by xmllint and by R and compared with the primary results file: the iteration history, the
// information criteria, the Wald table and the variance components.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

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

namespace {

// The text xmllint prints for an XPath expression over pen.xml.
std::string xpath(const std::string& expression) {
  const int status = shell("xmllint --xpath '" + expression + "' pen.xml > x.txt 2>&1");
  EXPECT_EQ(status, 0) << expression << ": " << fileText("x.txt");
  std::string text = fileText("x.txt");
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

double xnumber(const std::string& expression) { return std::stod(xpath("number(" + expression + ")")); }

// The whitespace-separated items of the last .ksr line that begins with `head` (the tables
// come after the echo of the field definitions and the data summary).
std::vector<std::string> ksrItems(const std::string& head) {
  const auto lines = linesOf("pen.ksr");
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    if (line->rfind(head, 0) != 0) continue;
    std::istringstream in(line->substr(head.size()));
    std::vector<std::string> items;
    for (std::string w; in >> w;) items.push_back(w);
    return items;
  }
  ADD_FAILURE() << "no line " << head;
  return {};
}

}  // namespace

TEST(FitOutputs, XmlReportHoldsTheNumbersOfTheResultsFile) {
  TempFolder folder;
  ASSERT_TRUE(haveTool("xmllint")) << "xmllint (Debian libxml2-utils) is required";
  fitPenicillin();
  ASSERT_EQ(shell("xmllint --noout pen.xml"), 0) << fileText("pen.xml");
  const std::string cycle = "/OMReport/Cycle";
  EXPECT_EQ(xpath("string(" + cycle + "/Traits/Trait)"), "diameter");

  // Iteration history: one element per iteration line, with its log-likelihood and df.
  std::vector<std::vector<std::string>> iterations;
  for (const auto& line : linesOf("pen.ksr"))
    if (line.find(" LogL= ") != std::string::npos) {
      std::istringstream in(line);
      std::vector<std::string> items;
      for (std::string w; in >> w;) items.push_back(w);
      iterations.push_back(items);
    }
  ASSERT_GE(iterations.size(), 3u);
  EXPECT_EQ(xnumber("count(" + cycle + "/Convergence/Iteration)"), static_cast<double>(iterations.size()));
  for (std::size_t k = 0; k < iterations.size(); ++k) {
    const std::string it = cycle + "/Convergence/Iteration[" + std::to_string(k + 1) + "]";
    EXPECT_EQ(xnumber(it + "/ItrtnNumber"), k + 1.0);
    EXPECT_NEAR(xnumber(it + "/REML_LogL"), std::stod(iterations[k][2]), 0.0051);
    EXPECT_EQ(xnumber(it + "/NEDF"), std::stod(iterations[k][4]));
  }

  // Information criteria and the conclusion.
  const auto aic = ksrItems(" Akaike Information Criterion");
  const auto bic = ksrItems(" Bayesian Information Criterion");
  ASSERT_EQ(aic.size(), 4u);
  ASSERT_EQ(bic.size(), 1u);
  EXPECT_NEAR(xnumber(cycle + "/InformationCriteria/Akaike"), std::stod(aic[0]), 0.0051);
  EXPECT_NEAR(xnumber(cycle + "/InformationCriteria/Bayesian"), std::stod(bic[0]), 0.0051);
  EXPECT_EQ(xnumber(cycle + "/InformationCriteria/ParameterCount"), std::stod(aic[2]));
  EXPECT_EQ(xpath("string(" + cycle + "/Conclusion)"), "LogL Converged");

  // The Wald table with its denominator df and P values as numbers.
  const auto sample = ksrItems(" sample ");
  ASSERT_EQ(sample.size(), 5u);
  const std::string term = cycle + "/WaldFtable/Term[2]";
  EXPECT_NEAR(xnumber(term + "/DenominatorDF"), std::stod(sample[1]), 0.051);
  const double p = xnumber(term + "/Pvalue");
  EXPECT_GT(p, 0.0);
  EXPECT_LT(p, 1e-30);  // F = 297 on 5 and 115 df

  // Variance components: plate, then the residual scale.
  const auto plate = ksrItems(" plate ");
  const auto units = ksrItems(" Residual_units");
  ASSERT_EQ(plate.size(), 6u);
  ASSERT_EQ(units.size(), 4u);
  const std::string vc = cycle + "/VarianceComponents/VParameter";
  EXPECT_EQ(xnumber("count(" + vc + ")"), 2.0);
  EXPECT_EQ(xpath("concat(" + vc + "[1]/SourceModel, \":\", " + vc + "[1]/ParameterType, \":\", " + vc +
                  "[1]/ConstraintCode, \":\", " + vc + "[1]/Levels, \":\", " + vc + "[1]/ParameterIndex)"),
            "plate:Variance:P:24:1");
  EXPECT_NEAR(xnumber(vc + "[1]/Gamma"), std::stod(plate[1]), 1e-4);
  EXPECT_NEAR(xnumber(vc + "[1]/VComponent"), std::stod(plate[2]), 1e-5);
  EXPECT_NEAR(xnumber(vc + "[1]/ZRatio"), std::stod(plate[3]), 0.0051);
  EXPECT_EQ(xpath("concat(" + vc + "[2]/SourceModel, \":\", " + vc + "[2]/RSection, \":\", " + vc +
                  "[2]/ParameterIndex, \":\", count(" + vc + "[2]/ParameterType))"),
            "Residual_units:1:0:0");
  EXPECT_NEAR(xnumber(vc + "[2]/VComponent"), std::stod(units[2]), 1e-5);
  EXPECT_NEAR(xnumber(vc + "[2]/ZRatio"), std::stod(units[3]), 0.0051);
}

// The R script reads the .ksr itself and compares its numbers with the list's items; the P
// values are checked against R's own F distribution.
TEST(FitOutputs, RFileHoldsTheNumbersOfTheResultsFile) {
  TempFolder folder;
  ASSERT_TRUE(haveTool("Rscript")) << "Rscript (Debian r-base-core) is required";
  fitPenicillin();
  std::ofstream("check.R")
      << "source('pen_k.R')\n"
         "ksr <- readLines('pen.ksr')\n"
         "# The items of the last line beginning with head (the tables follow the data summary).\n"
         "items <- function(head) {\n"
         "  line <- tail(ksr[startsWith(ksr, head)], 1)\n"
         "  scan(text = substring(line, nchar(head) + 1), what = '', quiet = TRUE)\n"
         "}\n"
         "it <- t(sapply(grep(' LogL= ', ksr, value = TRUE), function(l) scan(text = gsub('LogL=|DF', '', l),\n"
         "                                                                    quiet = TRUE)))\n"
         "h <- pen$Iterations\n"
         "stopifnot(is.data.frame(h), nrow(h) == nrow(it), all(sapply(h, is.numeric)))\n"
         "stopifnot(h$Iteration == it[, 1], abs(h$LogL - it[, 2]) < 0.0051, h$NEDF == it[, 4])\n"
         "stopifnot(abs(h$Sigma2 - it[, 3]) < 0.00056)  # three decimals in the frame, four digits in the .ksr\n"
         "stopifnot(abs(pen$LogLikelihood - it[nrow(it), 2]) < 0.0051, pen$Residual.DF == 138)\n"
         "stopifnot(pen$Record.Count == 144, pen$ICparameter.Count == 2)\n"
         "stopifnot(abs(pen$AkaikeIC - as.numeric(items(' Akaike Information Criterion')[1])) < 0.0051)\n"
         "stopifnot(abs(pen$BayesianIC - as.numeric(items(' Bayesian Information Criterion')[1])) < 0.0051)\n"
         "units <- items(' Residual_units')\n"
         "stopifnot(abs(pen$Variance - as.numeric(units[3])) < 1e-5)\n"
         "w <- pen$Wald\n"
         "stopifnot(identical(w$Term, c('mu', 'sample')), identical(w$NumDF, c(1, 5)))\n"
         "stopifnot(all(sapply(w[-1], is.numeric)))\n"
         "sample <- as.numeric(items(' sample ')[1:4])\n"
         "stopifnot(abs(w$DenDF[2] - sample[2]) < 0.051, abs(w$F.con[2] - sample[4]) < 0.0051)\n"
         "ref <- pf(w$F.con, w$NumDF, w$DenDF, lower.tail = FALSE)\n"
         "stopifnot(all(abs(w$P.value / ref - 1) < 1e-4))\n"
         "cm <- pen$Components\n"
         "stopifnot(identical(cm$Model.Term, c('plate', 'Residual_units')), is.numeric(cm$Gamma))\n"
         "plate <- as.numeric(items(' plate ')[1:4])\n"
         "stopifnot(cm$Order[1] == plate[1], abs(cm$Gamma[1] - plate[2]) < 1e-5)\n"
         "stopifnot(abs(cm$Sigma - c(plate[3], as.numeric(units[3]))) < 1e-5)\n"
         "stopifnot(abs(cm$Z.ratio - c(plate[4], as.numeric(units[4]))) < 0.0051, cm$Glink[1] == 'P')\n"
         "stopifnot(grepl('^... ... .. ..:..:.. .... LogL Converged$', pen$FinishAt))\n";
  EXPECT_EQ(shell("Rscript check.R > r.out 2>&1"), 0) << fileText("r.out") << fileText("pen_k.R");
}

// An unstructured random term: each of its rows has a name of its own (the typed label with
// the row and column of the table) and the dimension as its order, every number numeric.
TEST(FitOutputs, ComponentsOfAnUnstructuredTermInTheRFile) {
  TempFolder folder;
  ASSERT_TRUE(haveTool("Rscript")) << "Rscript (Debian r-base-core) is required";
  const std::string examples = std::string(KORVANE_SOURCE_DIR) + "/examples/";
  std::filesystem::copy_file(examples + "sleepstudy.csv", "sleepstudy.csv");
  std::ofstream("sl.ks") << "!RML\n" << fileText(examples + "sleepstudy.ks");
  ASSERT_EQ(shell("timeout 60 '" + std::string(KORVANE_BINARY) + "' sl.ks > screen.txt 2>&1 < /dev/null"), 0)
      << fileText("screen.txt");
  std::ofstream("check.R")
      << "source('sl_k.R')\n"
         "ksr <- readLines('sl.ksr')\n"
         "rows <- grep('^   us\\\\(pol\\\\(Days,1\\\\)\\\\)_', ksr, value = TRUE)\n"
         "stopifnot(length(rows) == 3)\n"
         "cm <- sl$Components\n"
         "stopifnot(nrow(cm) == 4, identical(cm$Order, c(2, 2, 2, 180)))\n"
         "stopifnot(identical(cm$Model.Term, c('us(pol(Days,1))_V_1_1', 'us(pol(Days,1))_C_2_1',\n"
         "                                     'us(pol(Days,1))_V_2_2', 'Residual_units')))\n"
         "g <- sapply(rows, function(l) as.numeric(scan(text = substring(l, 38), what = '', quiet = TRUE)[1:3]))\n"
         "stopifnot(is.numeric(cm$Gamma), abs(cm$Gamma[1:3] - g[1, ]) < 1e-5, abs(cm$Sigma[1:3] / g[2, ] - 1) < 1e-5)\n"
         "stopifnot(abs(cm$Z.ratio[1:3] - g[3, ]) < 0.0051)\n";
  EXPECT_EQ(shell("Rscript check.R > r.out 2>&1"), 0) << fileText("r.out") << fileText("sl_k.R");
}
