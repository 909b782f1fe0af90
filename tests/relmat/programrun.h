// A run of the program in a folder of its own, for the relationship tests that fit a model
// end to end: the component table of the results and the last log-likelihood of the listing.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/files.h"

namespace korvane::relmat::testing {

struct ProgramRun {
  std::string dir;
  std::map<std::string, double> sigma;  // Sigma column of the component table
  // The component table's rows in order (a structure with several parameters repeats its
  // label), label and Sigma.
  std::vector<std::pair<std::string, double>> components;
  double logl = 0.0;                    // last log-likelihood of the listing
  double rLogL = 0.0;                   // log-likelihood of the R list file (!RML), 8 digits
  std::vector<std::vector<double>> scores;  // the listing's "Score" line of each iteration
  std::string ksr;
};

// Runs the program with option L on the command file `ks` in `dir` and reads its results.
// `exitCode` is the exit status the run must end with (0: the job did not fail).
inline ProgramRun runKs(const std::filesystem::path& dir, const std::string& ks, int exitCode = 0) {
  EXPECT_EQ(korvane_test::shell("cd '" + dir.string() + "' && timeout 120 '" + KORVANE_BINARY + "' -L " + ks +
                                " < /dev/null > screen.txt 2>&1"),
            exitCode);
  const std::string stem = (dir / ks.substr(0, ks.rfind('.'))).string();
  ProgramRun r;
  r.dir = dir.string();
  r.ksr = korvane_test::fileText(stem + ".ksr");
  bool table = false;
  for (const std::string& line : korvane_test::linesOf(stem + ".ksr")) {
    if (line.rfind(" Model_Term", 0) == 0) table = true;
    std::istringstream f(line);
    std::string label;
    double order, gamma, sigma;
    if (table && f >> label >> order >> gamma >> sigma) {
      r.sigma[label] = sigma;
      r.components.emplace_back(label, sigma);
    }
  }
  for (const std::string& line : korvane_test::linesOf(stem + "_k.R"))
    if (line.rfind("LogLikelihood = ", 0) == 0) r.rLogL = std::stod(line.substr(16));
  const std::string head = "Iter, LogLik, NEDF, Sigma2, Det, yPy";
  for (const std::string& line : korvane_test::linesOf(stem + ".ksl"))
    if (line.rfind(head, 0) == 0) {
      std::istringstream f(line.substr(head.size()));
      int iter;
      f >> iter >> r.logl;
    } else if (line.rfind("Score ", 0) == 0) {
      std::istringstream f(line.substr(6));
      r.scores.emplace_back();
      for (double v; f >> v;) r.scores.back().push_back(v);
    }
  return r;
}

}  // namespace korvane::relmat::testing
